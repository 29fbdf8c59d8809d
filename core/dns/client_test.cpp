/*
 * Runs the upstream clients against real programs on the local machine: dnsmasq for UDP and TCP,
 * unbound for DNS over TLS and danted as a SOCKS5 proxy. Most cases go through two helpers,
 * client, which builds one client with Transform, and batch, which runs BatchExchange to
 * completion. Servers are given distinct addresses for a name, so the address that comes back
 * tells which of them answered. Tests that change process-wide state, such as the proxy table,
 * hosts or certificates, undo it through scoped objects.
 */
#include "core/dns/client.hpp"

#include <gtest/gtest.h>

#include "core/adapter/adapter.hpp"
#include "core/adapter/outbound/socks5.hpp"
#include "core/common/task/runtime.hpp"
#include "core/component/tls/pool.hpp"
#include "core/dns/resolver.hpp"
#include "core/tunnel/proxies.hpp"
#include "testing/dns_fakes.hpp"
#include "testing/dnsmasq.hpp"
#include "testing/fake_proxy.hpp"
#include "testing/fake_resolver.hpp"
#include "testing/proxy_servers.hpp"
#include "testing/unbound.hpp"

namespace core::dns {
namespace {

using namespace std::chrono_literals;
using common::task::RunSync;
using testing_support::Dnsmasq;
using testing_support::Query;

// The query is held by a shared pointer to const, as all members read the same message and each
// clones it.
Result<Msg> batch(std::vector<ClientPtr> clients, const std::string& name, Duration timeout = 3s) {
  auto q = std::make_shared<const Msg>(Query(name, dnsclient::TypeA));
  return RunSync(BatchExchange(Context::Background(), std::move(clients), q, timeout));
}

// Folds failure into the text as "error: ...", so a single string comparison covers both outcomes
// and a mismatch prints the reason.
std::string firstIP(const Result<Msg>& m) {
  if (!m) return "error: " + m.error().Message();
  auto ips = MsgToIP(*m);
  return ips.empty() ? "none" : ips[0].to_string();
}

// With r left null, addr must hold an address literal, or the exchange fails before dialing.
ClientPtr client(const std::string& net, const std::string& addr, const std::string& proxy = "",
                 ResolverPtr r = nullptr) {
  return Transform({NameServer{.Net = net, .Addr = addr, .ProxyAdapter = proxy}}, std::move(r)).at(0);
}

// The proxy table of the tunnel for one test.
struct ScopedProxies {
  // The table is global to the process. The destructor empties it rather than restoring what was
  // there, so two of these must not be nested.
  explicit ScopedProxies(tunnel::ProxyTable t) { tunnel::UpdateProxies(std::move(t)); }
  ~ScopedProxies() { tunnel::UpdateProxies({}); }
};

TEST(PlainClient, AddressNamesSchemeAndServer) {
  // The three cases cover each scheme the plain client can print. No network traffic is needed,
  // since the address text is built in the constructor.
  const std::pair<NameServer, std::string> cases[] = {
      {{.Net = "", .Addr = "[::1]:53"}, "udp://[::1]:53"},
      {{.Net = "tcp", .Addr = "10.0.0.1:5353"}, "tcp://10.0.0.1:5353"},
      {{.Net = "tcp-tls", .Addr = "dns.test:853"}, "tls://dns.test:853"},
  };
  for (const auto& [ns, want] : cases) EXPECT_EQ(Transform({ns}, nullptr).at(0)->Address(), want);
}

TEST(BatchInterop, FirstUsableAnswerWins) {
  Dnsmasq good({"--address=/a.test/10.1.2.3"});
  Dnsmasq refusing({});  // no upstream and no records: REFUSED for every name
  ASSERT_TRUE(good.Ready() && refusing.Ready());
  // UDP and TCP members both reach dnsmasq; a REFUSED member is passed over.
  EXPECT_EQ(firstIP(batch({client("", refusing.Server()), client("tcp", good.Server())}, "a.test")), "10.1.2.3");
  // The same pair in the other order: the position in the list must not decide, only whether the
  // answer is usable.
  EXPECT_EQ(firstIP(batch({client("", good.Server()), client("", refusing.Server())}, "a.test")), "10.1.2.3");

  // Every member failing: the error names each one.
  const std::string closed = "127.0.0.1:" + std::to_string(testing_support::FreePort());
  // The port was picked as a free one, so the TCP member is expected to fail at the dial while the
  // other fails by its rcode. Both kinds of failure must appear in the error.
  auto both = batch({client("", refusing.Server()), client("tcp", closed)}, "a.test");
  ASSERT_FALSE(both);
  // Equality holds although the text is longer, because the sentinel is wrapped.
  EXPECT_EQ(both.error(), ErrAllFailed);
  const auto& text = both.error().Message();
  // rfind with position 0 tests for a prefix. What follows the last colon is the dial error, whose
  // wording is left open. The order checked is that of the list, not that in which the members
  // failed.
  EXPECT_EQ(
      text.rfind("all DNS requests failed: udp://" + refusing.Server() + ": server failure; tcp://" + closed + ": ", 0),
      0u)
      << text;

  // An empty list returns at once with the bare sentinel, so there is no colon and no detail.
  auto none = batch({}, "a.test");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Message(), "all DNS requests failed");

  // A host name without a resolver is refused before any dial.
  auto named = batch({client("", "localhost:53")}, "a.test");
  ASSERT_FALSE(named);
  EXPECT_NE(named.error().Message().find("dns localhost not a valid ip"), std::string::npos);
}

TEST(DoTInterop, UnboundWithTestCertificate) {
  testing_support::TempDir dir;
  auto cert = testing_support::MakeCertificate(dir, "dns.test");
  ASSERT_TRUE(cert) << "openssl";
  testing_support::Unbound dot(*cert, {"a.test. 300 IN A 10.1.2.4"});
  ASSERT_TRUE(dot.Ready());
  // The test's certificate has to be added to the process-wide pool before the handshake, which
  // otherwise has no reason to accept it. The Reset object below takes it out again even when an
  // assertion leaves the test early.
  ASSERT_TRUE(component::tls::AddCertificate(cert->Pem()));
  struct Reset {
    ~Reset() { component::tls::ResetCertificate(); }
  } reset;
  // The server's name comes from the hosts table, which the upstream dial consults first.
  testing_support::ScopedStore hosts(resolver::DefaultHosts, testing_support::MakeHosts({{"dns.test", "127.0.0.1"}}));
  // This resolver has no servers at all, so the lookup of dns.test can succeed only from the hosts
  // table.
  auto r = NewResolver({});
  const std::string port = std::to_string(dot.Port());
  EXPECT_EQ(firstIP(batch({client("tcp-tls", "dns.test:" + port, "", r)}, "a.test")), "10.1.2.4");
  // The certificate names dns.test, not the address: the handshake is refused.
  auto wrongName = batch({client("tcp-tls", "127.0.0.1:" + port)}, "a.test");
  EXPECT_FALSE(wrongName);
}

TEST(ProxyUpstream, ThroughDanteAndBoundToAnInterface) {
  if (!testing_support::RequireProgram("danted", "dante-server")) return;
  Dnsmasq dns({"--address=/a.test/10.1.2.5"});
  ASSERT_TRUE(dns.Ready());
  testing_support::Dante dante;
  adapter::outbound::Socks5Option o;
  o.Name = "dante";
  o.Server = "127.0.0.1";
  o.Port = dante.Port();
  o.UDP = true;
  auto socks = adapter::outbound::NewSocks5(o);
  ASSERT_TRUE(socks);
  auto noUDP = std::make_shared<testing_support::FakeProxy>("no-udp");
  noUDP->SetUDP(false);
  // Both names must be in the table before a query runs, because a name not found there is treated
  // as an interface.
  ScopedProxies proxies({{"dante", adapter::NewProxy(*socks)}, {"no-udp", noUDP}});

  // Over UDP this takes the packet socket bound to its peer, and the next line, over TCP, takes
  // the proxy's DialContext; the two share little code in dialThrough.
  EXPECT_EQ(firstIP(batch({client("", dns.Server(), "dante")}, "a.test")), "10.1.2.5");
  EXPECT_EQ(firstIP(batch({client("tcp", dns.Server(), "dante")}, "a.test")), "10.1.2.5");
  // The whole text is compared, which shows that the refusal comes from the SupportUDP check and
  // carries the member's address in front.
  EXPECT_EQ(firstIP(batch({client("", dns.Server(), "no-udp")}, "a.test")),
            "error: all DNS requests failed: udp://" + dns.Server() + ": proxy adapter [no-udp] UDP is not supported");
  // An unconnected packet socket, directly or through a proxy.
  auto direct = RunSync(ListenPacket(Context::Background(), "", "udp", dns.Server(), nullptr, {}));
  ASSERT_TRUE(direct) << direct.error().Message();
  (void)(*direct)->Close();
  // The socket is opened through the proxy's UDP relay, and no query is sent on it; success means
  // that the association was set up.
  auto viaDante = RunSync(ListenPacket(Context::Background(), "dante", "udp", dns.Server(), nullptr, {}));
  ASSERT_TRUE(viaDante) << viaDante.error().Message();
  (void)(*viaDante)->Close();
  auto refused = RunSync(ListenPacket(Context::Background(), "no-udp", "udp", dns.Server(), nullptr, {}));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(), "proxy adapter [no-udp] UDP is not supported");

  // A name that is no proxy is the interface to bind to.
  EXPECT_EQ(firstIP(batch({client("", dns.Server(), "lo")}, "a.test")), "10.1.2.5");
  // With neither a proxy nor an interface of that name, the bind has to fail; falling back to an
  // unbound socket would let the query succeed.
  EXPECT_FALSE(batch({client("", dns.Server(), "nosuchif0")}, "a.test"));
}

TEST(ResolverInterop, PolicyAndFallbackWithDnsmasq) {
  Dnsmasq main({"--address=/pub.test/8.8.4.4", "--address=/lan.test/192.168.7.7"});
  Dnsmasq fallback({"--address=/pub.test/10.2.2.2", "--address=/lan.test/10.3.3.3", "--address=/only.test/10.4.4.4"});
  Dnsmasq corp({"--address=/corp.test/10.5.5.5"});
  ASSERT_TRUE(main.Ready() && fallback.Ready() && corp.Ready());
  ResolverConfig cfg;
  // Net stays empty, so main is asked over UDP, while the fallback below is asked over TCP.
  cfg.Main = {NameServer{.Addr = main.Server()}};
  cfg.Fallback = {NameServer{.Net = "tcp", .Addr = fallback.Server()}};
  cfg.FallbackFilter.GeoIP = true;
  cfg.FallbackFilter.GeoIPCode = "CN";
  cfg.FallbackFilter.Domain = {"+.only.test"};
  cfg.NameServerPolicy = {{"+.corp.test", {NameServer{.Addr = corp.Server()}}}};
  auto r = NewResolver(cfg);
  const std::pair<std::string, std::string> cases[] = {
      {"pub.test", "10.2.2.2"},       // a public address without a country is not trusted
      {"lan.test", "192.168.7.7"},    // a private one is
      {"x.only.test", "10.4.4.4"},    // the domain filter asks the fallback alone
      {"www.corp.test", "10.5.5.5"},  // the policy's servers
  };
  for (const auto& [name, want] : cases) {
    auto ips = RunSync(r->LookupIPv4(Context::Background(), name));
    ASSERT_TRUE(ips) << name << ": " << ips.error().Message();
    EXPECT_EQ(ips->at(0).to_string(), want) << name;
  }
  // The right address alone would not show that main was left out, as it could have been asked and
  // its answer dropped. Its query record settles that for both the domain filter and the policy.
  EXPECT_FALSE(main.Queried("x.only.test"));
  EXPECT_FALSE(main.Queried("www.corp.test"));
}

}  // namespace
}  // namespace core::dns
