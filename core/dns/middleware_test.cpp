/*
 * Sends queries through the complete chain, over one fake upstream, and checks both the reply and
 * how many questions reached that upstream. Chain builds the resolver, enhancer and handler for
 * one mode, and Ask runs a query to its end. The call count tells an answer made locally from one
 * that was fetched. The last test takes the enhancer alone and checks its address ranges and its
 * host mapping.
 */
#include "core/dns/middleware.hpp"

#include <gtest/gtest.h>

#include <ldns/ldns.h>

#include "core/common/clock/clock.hpp"
#include "core/common/task/runtime.hpp"
#include "core/dns/util.hpp"
#include "testing/dns_fakes.hpp"
#include "testing/fake_resolver.hpp"

namespace core::dns {
namespace {

using namespace std::chrono_literals;
using common::task::RunSync;
using testing_support::AllTTLs;
using testing_support::AnswerTexts;
using testing_support::FakeDNSClient;
using testing_support::Query;

// A resolver over one fake upstream, its enhancer and chain, in one mode.
struct Chain {
  std::shared_ptr<FakeDNSClient> up = std::make_shared<FakeDNSClient>("up");
  DNSResolverPtr r;
  EnhancerPtr e;
  handler h;

  explicit Chain(constant::DNSMode mode, bool ipv6 = true, resolver::HostsPtr hosts = nullptr,
                 std::shared_ptr<const component::fakeip::HostSet> skip = nullptr) {
    // The TTL of 300 marks an upstream answer in the expectations, against 10 for the hosts table
    // and 1 for fake addresses.
    up->AnswerA({"10.9.9.9"}, 300);
    ResolverConfig cfg;
    cfg.Main = {NameServer{.Addr = "up"}};
    cfg.IPv6 = ipv6;
    cfg.EnhancedMode = mode;
    cfg.Hosts = std::move(hosts);
    if (mode == constant::DNSMode::FakeIP) {
      // The pool exists in fake-ip mode alone; in the other modes cfg.Pool stays unset. The result
      // of New is dereferenced unchecked, so the range must be valid.
      cfg.Pool = *component::fakeip::Pool::New(
          {.IPNet = {*common::net::ParseIP("198.18.0.1"), 16}, .Host = std::move(skip), .Size = 100});
    }
    Tuning t;
    // Every server gets the same fake, so up->Calls() counts all upstream questions. The lambda
    // captures this, so a Chain must stay where it was built.
    t.Clients = [this](const std::vector<NameServer>& s, ResolverPtr) { return std::vector<ClientPtr>(s.size(), up); };
    r = NewResolver(cfg, t);
    e = NewEnhancer(cfg);
    h = NewHandler(r, e);
  }

  Result<Msg> Ask(const Msg& q) {
    // The chain works on a clone, which lets a test compare the reply with its own q afterwards.
    return RunSync(handlerWithContext(Context::Background(), h, std::make_shared<Msg>(q.Clone())));
  }
  Result<Msg> Ask(const std::string& name, uint16_t type) { return Ask(Query(name, type)); }
};

TEST(HandlerChain, FakeIPAnswers) {
  Chain c(constant::DNSMode::FakeIP);
  auto q = Query("a.test", dnsclient::TypeA);
  // Asks with the DNSSEC OK flag set, to see that it comes back in the reply.
  ldns_pkt_set_edns_do(q.Raw(), true);
  auto first = c.Ask(q);
  ASSERT_TRUE(first);
  auto texts = AnswerTexts(*first);
  ASSERT_EQ(texts.size(), 1u);
  EXPECT_EQ(texts[0].rfind("1 198.18.", 0), 0u) << texts[0];
  // The EDNS record is not a record: its DO flag and size survive the TTL rewrite.
  auto wire = first->Pack();
  ASSERT_TRUE(wire);
  auto back = Msg::Unpack(*wire);
  ASSERT_TRUE(back);
  EXPECT_TRUE(ldns_pkt_edns_do(back->Raw()));
  EXPECT_EQ(ldns_pkt_edns_udp_size(back->Raw()), dnsclient::EDNSPayloadSize);
  EXPECT_EQ(first->Id(), q.Id());
  EXPECT_TRUE(first->Response());
  EXPECT_TRUE(ldns_pkt_aa(first->Raw()) && ldns_pkt_ra(first->Raw()));

  auto again = c.Ask("a.test", dnsclient::TypeA);
  ASSERT_TRUE(again);
  // A second question gets the same fake address, so connections made from either answer lead to
  // one name.
  EXPECT_EQ(AnswerTexts(*again), texts);
  // The tunnel maps the address back to its name.
  auto [host, found] = c.e->FindHostByIP(MsgToIP(*first).at(0));
  EXPECT_TRUE(found);
  EXPECT_EQ(host, "a.test");
  // Everything so far came from the pool.
  EXPECT_EQ(c.up->Calls(), 0);

  // These types could reveal a real address or a hint of one, so they get a success without
  // records.
  for (uint16_t type : {dnsclient::TypeAAAA, TypeSVCB, TypeHTTPS}) {
    auto empty = c.Ask("a.test", type);
    ASSERT_TRUE(empty);
    EXPECT_EQ(empty->Rcode(), 0);
    EXPECT_TRUE(AllTTLs(*empty).empty()) << type;
  }
  EXPECT_EQ(c.up->Calls(), 0);
  // MX carries no address to fake, so this is the first question to go upstream.
  ASSERT_TRUE(c.Ask("a.test", TypeMX));
  EXPECT_EQ(c.up->Calls(), 1);
}

TEST(HandlerChain, FakeIPFilterGoesToTheResolverAndIsMapped) {
  auto skip = std::make_shared<component::fakeip::HostSet>();
  (void)skip->Insert("+.real.test", std::monostate{});
  // IPv6 is off and the skip list is set. The name below matches it and gets a real address even
  // in fake-ip mode.
  Chain c(constant::DNSMode::FakeIP, false, nullptr, skip);
  auto a = c.Ask("www.real.test", dnsclient::TypeA);
  ASSERT_TRUE(a);
  EXPECT_EQ(AnswerTexts(*a), (std::vector<std::string>{"300 10.9.9.9"}));
  // The real address was recorded on its way back, so it leads to the name just as a fake one
  // would.
  auto [host, found] = c.e->FindHostByIP(*common::net::ParseIP("10.9.9.9"));
  EXPECT_TRUE(found);
  EXPECT_EQ(host, "www.real.test");
  // IPv6 is off: the AAAA question is answered empty without asking.
  auto aaaa = c.Ask("www.real.test", dnsclient::TypeAAAA);
  ASSERT_TRUE(aaaa);
  EXPECT_TRUE(AllTTLs(*aaaa).empty());
  // One call for the A question and none for AAAA.
  EXPECT_EQ(c.up->Calls(), 1);
}

TEST(HandlerChain, HostsTable) {
  auto hosts = testing_support::MakeHosts({{"v4.test", "10.0.0.1"}, {"v6.test", "fd00::1"}});
  struct Case {
    std::string name;
    uint16_t type;
    std::vector<std::string> want;
    int upstream;  // questions that reach the resolver's upstream
  };
  const Case cases[] = {
      {"v4.test", dnsclient::TypeA, {"10 10.0.0.1"}, 0},
      {"v4.test", dnsclient::TypeAAAA, {"10 10.0.0.1"}, 0},  // the IPv4-mapped form, unmapped when read
      {"v6.test", dnsclient::TypeAAAA, {"10 fd00::1"}, 0},
      {"v6.test", dnsclient::TypeA, {"300 10.9.9.9"}, 1},  // no A from an IPv6 entry
  };
  // The table must answer alike in both modes. A new Chain for each case starts the call count at
  // zero and with an empty cache.
  for (auto mode : {constant::DNSMode::Normal, constant::DNSMode::Mapping}) {
    for (const auto& tc : cases) {
      Chain c(mode, true, hosts);
      auto got = c.Ask(tc.name, tc.type);
      ASSERT_TRUE(got) << tc.name;
      EXPECT_EQ(AnswerTexts(*got), tc.want) << tc.name << " " << tc.type;
      EXPECT_EQ(c.up->Calls(), tc.upstream) << tc.name;
    }
  }
  // The AAAA record of an IPv4 entry carries the 16-byte mapped address on the wire.
  Chain c(constant::DNSMode::Normal, true, hosts);
  auto got = c.Ask("v4.test", dnsclient::TypeAAAA);
  ASSERT_TRUE(got);
  const ldns_rr* rr = ldns_rr_list_rr(ldns_pkt_answer(got->Raw()), 0);
  EXPECT_EQ(ldns_rr_get_type(rr), LDNS_RR_TYPE_AAAA);
  // Checks the raw record, since the address texts above show the unmapped form and would hide a
  // 4-byte one.
  EXPECT_EQ(ldns_rdf_size(ldns_rr_rdf(rr, 0)), 16u);
}

TEST(HandlerChain, RedirHostMappingOutlivesTheTTL) {
  common::clock::FakeClock fake;
  // Puts the fake clock in place for the rest of the test, so time moves only through Advance.
  common::clock::ScopedClock use(fake);
  Chain c(constant::DNSMode::Mapping);
  ASSERT_TRUE(c.Ask("site.test", dnsclient::TypeA));
  // 400 seconds is past the answer's TTL of 300. An open connection may still use the address, so
  // the name must still be found.
  fake.Advance(400s);
  auto [host, found] = c.e->FindHostByIP(*common::net::ParseIP("10.9.9.9"));
  EXPECT_TRUE(found);
  EXPECT_EQ(host, "site.test");

  // A new enhancer takes the mapping over.
  ResolverConfig cfg;
  cfg.EnhancedMode = constant::DNSMode::Mapping;
  auto next = NewEnhancer(cfg);
  // next has seen no query itself, so finding the name below proves that the entries came from the
  // old enhancer.
  next->PatchFrom(*c.e);
  EXPECT_EQ(next->FindHostByIP(*common::net::ParseIP("10.9.9.9")).first, "site.test");
}

TEST(HandlerChain, NormalModeWithoutIPv6AndQuestionShapes) {
  Chain c(constant::DNSMode::Normal, false);
  auto aaaa = c.Ask("x.test", dnsclient::TypeAAAA);
  ASSERT_TRUE(aaaa);
  EXPECT_TRUE(AllTTLs(*aaaa).empty());
  EXPECT_EQ(c.up->Calls(), 0);

  // Only the first question is answered and echoed.
  auto q = Query("first.test", dnsclient::TypeA);
  ldns_rr* extra = nullptr;
  ASSERT_EQ(ldns_rr_new_question_frm_str(&extra, "second.test. IN A", nullptr, nullptr), LDNS_STATUS_OK);
  // The packet takes over the extra record, so it is not freed here.
  ldns_pkt_push_rr(q.Raw(), LDNS_SECTION_QUESTION, extra);
  auto got = c.Ask(q);
  ASSERT_TRUE(got);
  EXPECT_EQ(ldns_rr_list_rr_count(ldns_pkt_question(got->Raw())), 1u);
  EXPECT_EQ(got->FirstQuestion()->name, "first.test.");
  EXPECT_TRUE(ldns_pkt_aa(got->Raw()));

  // A default Msg has no question, so it is turned away before the first step.
  auto none = RunSync(handlerWithContext(Context::Background(), c.h, std::make_shared<Msg>()));
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Message(), "at least one question is required");

  // A resolver failure reaches the caller.
  c.up->FailWith(Error("down"));
  EXPECT_FALSE(c.Ask("fail.test", dnsclient::TypeA));
}

TEST(Enhancer, FakeRangeQueries) {
  ResolverConfig cfg;
  cfg.EnhancedMode = constant::DNSMode::FakeIP;
  cfg.Pool = *component::fakeip::Pool::New({.IPNet = {*common::net::ParseIP("198.18.0.1"), 16}, .Size = 10});
  auto e = NewEnhancer(cfg);
  auto ip = [](const char* s) { return *common::net::ParseIP(s); };
  EXPECT_TRUE(e->FakeIPEnabled());
  EXPECT_TRUE(e->MappingEnabled());
  EXPECT_TRUE(e->IsFakeIP(ip("198.18.3.4")));
  EXPECT_FALSE(e->IsFakeIP(ip("198.18.0.1")));      // the gateway
  EXPECT_FALSE(e->IsFakeIP(ip("198.18.255.255")));  // the last address
  EXPECT_TRUE(e->IsFakeBroadcastIP(ip("198.18.255.255")));
  EXPECT_FALSE(e->IsFakeIP(ip("10.0.0.1")));
  const auto given = cfg.Pool->Lookup("x.test");
  EXPECT_TRUE(e->IsExistFakeIP(given));
  // Flushing forgets the addresses already given out, so the one from before no longer exists.
  EXPECT_TRUE(e->FlushFakeIP());
  EXPECT_FALSE(e->IsExistFakeIP(given));

  // A host remembered by hand is found, in its IPv4 form whatever form it was given in.
  e->InsertHostByIP(ip("::ffff:10.0.0.7"), "by-hand.test");
  EXPECT_EQ(e->FindHostByIP(ip("10.0.0.7")).first, "by-hand.test");

  ResolverConfig normal;
  auto n = NewEnhancer(normal);
  EXPECT_FALSE(n->MappingEnabled());
  // Without a mapping the insert has no effect, and the search below finds nothing.
  n->InsertHostByIP(ip("10.0.0.1"), "x");
  EXPECT_FALSE(n->FindHostByIP(ip("10.0.0.1")).second);
}

}  // namespace
}  // namespace core::dns
