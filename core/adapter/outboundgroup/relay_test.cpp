/*
 * Builds relays from fake proxies and checks the leaves and chain they resolve to, the dialing
 * order, when two hop dialers count as the same and when UDP is reported as supported. The cases
 * follow the number of leaves: none goes direct, one is dialed on its own, two or more are linked
 * through proxyDialer. Flags on the fakes decide whether a hop takes a dialer, allows UDP or
 * carries it over a stream.
 */
#include "core/adapter/outboundgroup/relay.hpp"

#include <gtest/gtest.h>

#include <boost/json/serialize.hpp>

#include "core/adapter/adapter.hpp"
#include "core/adapter/outbound/direct.hpp"
#include "core/adapter/outboundgroup/selector.hpp"
#include "core/component/dialer/dialer.hpp"
#include "testing/fake_proxy.hpp"

namespace core::adapter::outboundgroup {
namespace {

using common::task::Context;
using common::task::RunSync;
using constant::AdapterType;
using testing_support::FakeProvider;
using testing_support::FakeProxy;

// The members sit in a single provider; the name r ends the connection's chain once there are two
// or more leaves.
std::shared_ptr<Relay> relay(std::vector<ProxyPtr> members) {
  GroupCommonOption o;
  o.Name = "r";
  return *NewRelay(o, {std::make_shared<FakeProvider>("own", std::move(members))});
}

TEST(Relay, ChainsMembersThroughGroupsInOrder) {
  auto a = std::make_shared<FakeProxy>("A"), b = std::make_shared<FakeProxy>("B"), c = std::make_shared<FakeProxy>("C");
  for (auto& p : {a, b, c}) p->SetWithDialer(true);
  b->SetAddr("b.test:1");
  c->SetAddr("c.test:2");
  GroupCommonOption so;
  so.Name = "sel";
  auto sel = adapter::NewProxy(*NewSelector(so, {std::make_shared<FakeProvider>("s", std::vector<ProxyPtr>{b})}));
  auto r = relay({a, sel, c});

  // The selector stands for B: it enters the chain just before B but is no leaf, so three members
  // give three leaves and four chain entries.
  auto [leaves, chain] = r->proxies(nullptr, false);
  ASSERT_EQ(leaves.size(), 3u);
  EXPECT_EQ(leaves[1], b);
  std::vector<std::string> chainNames;
  for (const auto& p : chain) chainNames.push_back(p->Name());
  EXPECT_EQ(chainNames, (std::vector<std::string>{"A", "sel", "B", "C"}));

  // The list is shared by the fakes, so names left by earlier dials have to go first.
  FakeProxy::DialOrder().clear();
  auto conn = RunSync(r->DialContext(Context::Background(), std::make_shared<constant::Metadata>(), {}));
  ASSERT_TRUE(conn) << conn.error().Message();
  // The relay calls C, whose dialer goes through B, whose dialer goes through A, so A is reached
  // first.
  EXPECT_EQ(FakeProxy::DialOrder(), (std::vector<std::string>{"A", "B", "C"}));
  // C names itself on connecting; appendChain then walks back over B, sel and A, and adds r last.
  EXPECT_EQ((*conn)->Chains(), (constant::Chain{"C", "B", "sel", "A", "r"}));
  EXPECT_EQ(r->Addr(), "c.test:2");
  EXPECT_EQ(boost::json::serialize(r->MarshalJSON()), R"({"all":["A","sel","C"],"type":"Relay"})");
}

// Two hops are the same way out when they go through the same proxy reached the same way, so a
// pool keyed by dialer shares what one opened with the other.
TEST(Relay, HopsThroughTheSameProxyAreTheSameDialer) {
  auto a = std::make_shared<FakeProxy>("A"), b = std::make_shared<FakeProxy>("B");
  // This makes a new dialer per call, so a match shows that SameAs compares how dialers are set
  // up, not their identity.
  auto plain = [] { return std::make_shared<component::dialer::Dialer>(component::dialer::NewDialer()); };
  auto marked = std::make_shared<component::dialer::Dialer>(
      component::dialer::NewDialer({component::dialer::WithRoutingMark(3)}));
  const proxyDialer viaA(a, plain());
  EXPECT_TRUE(viaA.SameAs(proxyDialer(a, plain())));
  EXPECT_FALSE(viaA.SameAs(proxyDialer(b, plain())));
  EXPECT_FALSE(viaA.SameAs(proxyDialer(a, marked)));
  EXPECT_FALSE(viaA.SameAs(*plain()));
  EXPECT_FALSE(plain()->SameAs(viaA));
  EXPECT_TRUE(plain()->SameAs(*plain()));
}

TEST(Relay, DirectMembersDropOut) {
  auto direct = adapter::NewProxy(outbound::NewDirect());
  auto r = relay({direct, direct});
  EXPECT_TRUE(r->proxies(nullptr, false).first.empty());
  EXPECT_EQ(r->Addr(), "");
  EXPECT_TRUE(r->SupportUDP());

  auto p = std::make_shared<FakeProxy>("P");
  // The direct member drops out and P is the only leaf, so appendChain is not reached.
  auto one = relay({p, direct});
  auto conn = RunSync(one->DialContext(Context::Background(), std::make_shared<constant::Metadata>(), {}));
  ASSERT_TRUE(conn);
  EXPECT_EQ((*conn)->Chains(), (constant::Chain{"P"})) << "one leaf dials alone, without the relay in its chain";
}

TEST(Relay, UdpNeedsEveryHopThroughADialer) {
  auto hop = [](std::string name, bool udp, bool uot, bool withDialer) {
    auto p = std::make_shared<FakeProxy>(std::move(name));
    p->SetUDP(udp);
    p->SetUOT(uot);
    p->SetWithDialer(withDialer);
    return p;
  };
  // The last leaf carries UDP over its stream: the hops before it need no UDP.
  EXPECT_TRUE(relay({hop("A", false, false, true), hop("B", true, true, true)})->SupportUDP());
  // ... but a leaf that cannot be reached through a dialer breaks the chain, UOT or not.
  EXPECT_FALSE(relay({hop("A", false, false, true), hop("B", true, true, false)})->SupportUDP());
  // The check runs from the last leaf back: B needs packets from A, which allows UDP but takes no
  // dialer.
  EXPECT_FALSE(relay({hop("A", true, false, false), hop("B", true, false, true)})->SupportUDP());
  // Here A takes a dialer but lacks UDP, and B has no UDP over a stream that would spare it.
  EXPECT_FALSE(relay({hop("A", false, false, true), hop("B", true, false, true)})->SupportUDP());
  EXPECT_TRUE(relay({hop("A", true, false, true), hop("B", true, false, true)})->SupportUDP());
  EXPECT_TRUE(relay({hop("A", true, false, false)})->SupportUDP()) << "one leaf is dialed on its own";
}

}  // namespace
}  // namespace core::adapter::outboundgroup
