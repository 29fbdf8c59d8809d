// Groups over real SOCKS5 and HTTP proxies: microsocks members bound to 127.0.0.2, .3 and .4
// (each also leaves from its own address), tinyproxy and danted for a relay, and servers of the
// test that report the address a connection came from.
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "core/adapter/adapter.hpp"
#include "core/adapter/outbound/http.hpp"
#include "core/adapter/outbound/socks5.hpp"
#include "core/adapter/outboundgroup/loadbalance.hpp"
#include "core/adapter/outboundgroup/relay.hpp"
#include "core/adapter/outboundgroup/selector.hpp"
#include "core/adapter/outboundgroup/urltest.hpp"
#include "core/adapter/provider/compatible.hpp"
#include "core/common/format/format.hpp"
#include "testing/loopback_server.hpp"
#include "testing/proxy_servers.hpp"
#include "testing/testing.hpp"

namespace core::adapter::outboundgroup {
namespace {

using common::task::Context;
using common::task::RunSync;
using testing_support::WriteAll;
using namespace std::chrono_literals;

// Answers every connection with the address it came from.
struct EchoServer {
  // The peer is the bare address without a port, so tests can compare it directly with a member's
  // own address.
  testing_support::LoopbackServer server{[](int fd, const std::string& peer) { WriteAll(fd, peer + "\n"); }};
};

// Answers delay tests with 204, after the delay set for the address the request came from.
struct DelayServer {
  // Guards delays, which the test changes while the server's handler reads them. Both are declared
  // before the server, so they exist before it can call the handler and outlive it on destruction.
  std::mutex mu;
  std::map<std::string, std::chrono::milliseconds> delays;
  testing_support::LoopbackServer server{[this](int fd, const std::string& peer) {
    // A connection that brings no request head gets no answer.
    if (testing_support::ReadRequestHead(fd).empty()) return;
    std::chrono::milliseconds d{0};
    {
      // The lock covers the lookup only. Held through the sleep, it would make Set and other
      // requests wait for a slow answer. An address without an entry is answered at once.
      std::lock_guard l(mu);
      if (auto it = delays.find(peer); it != delays.end()) d = it->second;
    }
    std::this_thread::sleep_for(d);
    WriteAll(fd, "HTTP/1.1 204 No Content\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
  }};
  void Set(const std::string& peer, std::chrono::milliseconds d) {
    std::lock_guard l(mu);
    delays[peer] = d;
  }
  std::string Url() const { return Sprintf("http://127.0.0.1:%d/", server.Port()); }
};

// One microsocks member listening on and leaving from 127.0.0.N, as a proxy named "mN".
struct Member {
  std::string ip;
  std::unique_ptr<testing_support::Microsocks> peer;
  uint16_t port;
  ProxyPtr proxy;

  // The order of the fields matters: ip must exist before the peer that binds to it, and port is
  // read from the running peer.
  explicit Member(int n)
      : ip(Sprintf("127.0.0.%d", n)),
        peer(std::make_unique<testing_support::Microsocks>(
            testing_support::Microsocks::Options{.ip = ip, .bindOutgoing = true})),
        port(peer->Port()) {
    outbound::Socks5Option o;
    o.Name = Sprintf("m%d", n);
    o.Server = ip;
    o.Port = port;
    proxy = adapter::NewProxy(*outbound::NewSocks5(o));
  }
  void Stop() { peer->Stop(); }
};

struct Members {
  Member m2{2}, m3{3}, m4{4};
  // The tests rely on this order: m2 is the first choice of a selector or a fallback group.
  std::vector<ProxyPtr> All() const { return {m2.proxy, m3.proxy, m4.proxy}; }
  // Each call makes a new provider over the same proxy objects. The health check gets those
  // objects too, so what it learns about a member is seen by every group that holds it.
  ProxyProviderPtr Provider(const std::string& url = "") const {
    return *provider::NewCompatibleProvider("own", All(), provider::NewHealthCheck(All(), url, 0, false));
  }
};

GroupCommonOption named(std::string name) {
  GroupCommonOption o;
  o.Name = std::move(name);
  return o;
}

// The source address is only a metadata field and no socket is bound to it. It gives the load
// balancer something to tell connections apart by, while the echo server sees the member's
// address.
constant::MetadataPtr to(uint16_t port, std::string src = "192.0.2.1") {
  auto m = std::make_shared<constant::Metadata>();
  m->DstIP = common::net::IPv4::loopback();
  m->Host = "127.0.0.1";
  m->DstPort = std::to_string(port);
  m->SrcIP = *common::net::ParseIP(src);
  m->SrcPort = "40000";
  return m;
}

// Dials through the adapter and reads what the far side says until it closes; with the chain.
std::pair<std::string, constant::Chain> through(constant::ProxyAdapter& a, constant::MetadataPtr m) {
  // The coroutine takes the adapter by reference, which holds because RunSync does not return
  // before it has finished.
  return RunSync([](constant::ProxyAdapter& a,
                    constant::MetadataPtr m) -> common::task::Task<std::pair<std::string, constant::Chain>> {
    auto limit = Context::WithTimeout(Context::Background(), 20s);
    auto c = co_await a.DialContext(limit.first, std::move(m), {});
    // A failed dial is returned as text in place of the address, so the comparison in the test
    // fails with the reason in view.
    if (!c) co_return std::pair{"dial: " + c.error().Message(), constant::Chain{}};
    std::string got;
    uint8_t buf[256];
    for (;;) {
      // Any read error ends the loop, the end of the stream included, so the server has to close
      // the connection for this to return.
      auto n = co_await (*c)->Read(buf);
      if (!n) break;
      got.append(reinterpret_cast<char*>(buf), *n);
    }
    (void)(*c)->Close();
    if (!got.empty() && got.back() == '\n') got.pop_back();
    co_return std::pair{got, (*c)->Chains()};
  }(a, std::move(m)));
}

// Members with the servers of a delay test: a provider whose checks ask the delay server.
struct Rig {
  // pd is built from ms and the URL of delays, so both must be declared before it.
  Members ms;
  EchoServer echo;
  DelayServer delays;
  ProxyProviderPtr pd = ms.Provider(delays.Url());
  uint16_t Echo() const { return echo.server.Port(); }
};

bool havePeers() { return testing_support::RequireProgram("microsocks", "microsocks"); }

TEST(GroupsWithPeers, SelectCarriesTrafficThroughTheChosenMember) {
  if (!havePeers()) return;
  Members ms;
  EchoServer echo;
  // Nothing has been selected yet, so the first dial goes through the first member, m2, and leaves
  // from 127.0.0.2.
  auto sel = *NewSelector(named("sel"), {ms.Provider()});
  EXPECT_EQ(through(*sel, to(echo.server.Port())).first, "127.0.0.2");
  ASSERT_TRUE(RunSync(sel->Set("m3")));
  auto [peer, chain] = through(*sel, to(echo.server.Port()));
  EXPECT_EQ(peer, "127.0.0.3");
  // The chain starts with the member that carried the connection and ends with the group.
  EXPECT_EQ(chain, (constant::Chain{"m3", "sel"}));
}

TEST(GroupsWithPeers, FallbackSkipsAStoppedMember) {
  if (!havePeers()) return;
  Rig rig;
  auto fb = *NewFallback(named("fb"), {rig.pd});
  EXPECT_EQ(through(*fb, to(rig.Echo())).first, "127.0.0.2");
  rig.ms.m2.Stop();
  // Waiting for the check makes sure that m2 is marked dead before the group is asked; the next
  // live member in order is m3.
  RunSync(rig.pd->HealthCheck());
  EXPECT_FALSE(rig.ms.m2.proxy->Alive());
  EXPECT_EQ(fb->Now(), "m3");
  EXPECT_EQ(through(*fb, to(rig.Echo())).first, "127.0.0.3");
}

// At first m2 answers at once and the others after 1500 ms, so both groups choose m2. Then m2 and
// m3 change places, which puts m2 about 1500 ms behind: more than the tolerance of 300, so tight
// moves to m3, but less than 5000, so loose stays.
TEST(GroupsWithPeers, UrlTestSwitchesOnlyPastItsTolerance) {
  if (!havePeers()) return;
  Rig rig;
  auto& delays = rig.delays;
  auto& pd = rig.pd;
  auto& echo = rig.echo;
  delays.Set("127.0.0.3", 1500ms);
  delays.Set("127.0.0.4", 1500ms);
  // The two groups share one provider and so the same members, which is why a delay test run
  // through tight also gives loose its figures.
  auto tight = *NewURLTest(named("tight"), {pd}, {urlTestWithTolerance(300)});
  auto loose = *NewURLTest(named("loose"), {pd}, {urlTestWithTolerance(5000)});
  (void)RunSync(static_cast<constant::Group&>(*tight).URLTest(Context::Background(), delays.Url()));
  // Both choose the fastest member now; the comparison then holds for 10 seconds.
  common::clock::FakeClock clock;
  // Starts at the present real time and is in use only while a ScopedClock lives. The second delay
  // test falls between the two scopes and is measured on the real clock.
  clock.Set(std::chrono::steady_clock::now(), std::chrono::system_clock::now());
  {
    common::clock::ScopedClock use(clock);
    EXPECT_EQ(tight->Now(), "m2");
    EXPECT_EQ(loose->Now(), "m2");
  }
  // m2 becomes 1.5 seconds slower than m3.
  delays.Set("127.0.0.2", 1500ms);
  delays.Set("127.0.0.3", 0ms);
  (void)RunSync(static_cast<constant::Group&>(*tight).URLTest(Context::Background(), delays.Url()));
  // Eleven seconds take the clock past the 10 for which the earlier choice is held, so the next
  // Now() compares the delays again.
  clock.Advance(11s);
  common::clock::ScopedClock use(clock);
  EXPECT_EQ(tight->Now(), "m3");
  EXPECT_EQ(loose->Now(), "m2") << "within the tolerance the member stays";
  EXPECT_EQ(through(*tight, to(echo.server.Port())).first, "127.0.0.3");
  EXPECT_EQ(through(*loose, to(echo.server.Port())).first, "127.0.0.2");
}

TEST(GroupsWithPeers, LoadBalanceSpreadsByStrategy) {
  if (!havePeers()) return;
  Members ms;
  EchoServer echo;
  auto rr = *NewLoadBalance(named("rr"), {ms.Provider()}, "round-robin");
  std::vector<std::string> peers;
  // Six dials over three members go round twice; the expected list fixes the order as m4, m3, m2.
  for (int i = 0; i < 6; ++i) peers.push_back(through(*rr, to(echo.server.Port())).first);
  EXPECT_EQ(peers,
            (std::vector<std::string>{"127.0.0.4", "127.0.0.3", "127.0.0.2", "127.0.0.4", "127.0.0.3", "127.0.0.2"}));

  auto ch = *NewLoadBalance(named("ch"), {ms.Provider()}, "consistent-hashing");
  const auto first = through(*ch, to(echo.server.Port(), "192.0.2.1")).first;
  for (int i = 2; i < 8; ++i) {
    EXPECT_EQ(through(*ch, to(echo.server.Port(), Sprintf("192.0.2.%d", i))).first, first)
        << "one destination, one member, whatever the source";
  }

  auto st = *NewLoadBalance(named("st"), {ms.Provider()}, "sticky-sessions");
  std::set<std::string> spread;
  // Each of the 39 sources dials twice: the pair of dials must agree, and the set collects the
  // members reached. Only more than one member is required, since an even spread is not promised.
  for (int i = 1; i < 40; ++i) {
    const auto src = Sprintf("192.0.2.%d", i);
    const auto peer = through(*st, to(echo.server.Port(), src)).first;
    EXPECT_EQ(through(*st, to(echo.server.Port(), src)).first, peer) << "a pair stays on its member";
    spread.insert(peer);
  }
  EXPECT_GT(spread.size(), 1u) << "different pairs land on different members";
}

TEST(GroupsWithPeers, RelayOfAnHttpThenASocks5Proxy) {
  if (!testing_support::RequireProgram("tinyproxy", "tinyproxy") ||
      !testing_support::RequireProgram("danted", "dante-server")) {
    return;
  }
  testing_support::Tinyproxy tinyproxy(false);
  testing_support::Dante danted;
  const uint16_t httpPort = tinyproxy.Port(), socksPort = danted.Port();

  outbound::HttpOption ho;
  ho.Name = "tiny";
  ho.Server = "127.0.0.1";
  ho.Port = httpPort;
  outbound::Socks5Option so;
  so.Name = "dante";
  so.Server = "127.0.0.1";
  so.Port = socksPort;
  // The order of the hops is the order of travel: tinyproxy is dialled first, and dante is reached
  // through it.
  std::vector<ProxyPtr> hops{adapter::NewProxy(*outbound::NewHttp(ho)), adapter::NewProxy(*outbound::NewSocks5(so))};
  auto own = *provider::NewCompatibleProvider("chain", hops, provider::NewHealthCheck(hops, "", 0, true));
  auto relay = *NewRelay(named("chain"), {own});

  // Only danted, the last hop, connects to the echo server, so the address reported is the one it
  // leaves from.
  EchoServer echo;
  auto [peer, chain] = through(*relay, to(echo.server.Port()));
  EXPECT_EQ(peer, "127.0.0.1") << "danted's external address";
  // The chain runs backwards from the last hop to the group, and the relay gives the last hop's
  // address as its own.
  EXPECT_EQ(chain, (constant::Chain{"dante", "tiny", "chain"}));
  EXPECT_EQ(relay->Addr(), Sprintf("127.0.0.1:%d", socksPort));
}

}  // namespace
}  // namespace core::adapter::outboundgroup
