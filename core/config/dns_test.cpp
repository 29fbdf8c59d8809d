/*
 * Checks the DNS and TUN parsing on two levels. The server and policy tests call the parser
 * functions directly with short texts, while the section tests send whole documents through Parse,
 * so that defaults, hosts and general settings take part as they do in a real profile. Error texts
 * are mostly compared in full, which makes their wording and indexes part of what is held fixed.
 * One TUN expectation depends on the addresses of the machine that runs the test.
 */
#include "core/config/dns.hpp"

#include <gtest/gtest.h>

#include "core/config/config.hpp"

namespace core::config {
namespace {

// One server text and the fields expected from it. An empty net stands for plain udp, and an empty
// params map means that no parameter may appear.
struct ServerCase {
  std::string text;
  std::string net;
  std::string addr;
  std::string proxy;
  std::map<std::string, std::string> params;
};

// The rows cover a default port against a written one, brackets around IPv6, an upper-case scheme,
// and the https fragment. In the row with #a&k=v=w&b the later b wins over a, and k keeps
// everything after its first '='.
TEST(ParseNameServer, SchemesAddressesAndFragments) {
  const std::vector<ServerCase> cases = {
      {"8.8.8.8", "", "8.8.8.8:53", "", {}},
      {"2001:db8::1", "", "[2001:db8::1]:53", "", {}},
      {"dns.example:5353", "", "dns.example:5353", "", {}},
      {"udp://9.9.9.9#relay", "", "9.9.9.9:53", "relay", {}},
      {"TCP://9.9.9.9:5300", "tcp", "9.9.9.9:5300", "", {}},
      {"tls://1.1.1.1", "tcp-tls", "1.1.1.1:853", "", {}},
      {"quic://1.1.1.1", "quic", "1.1.1.1:853", "", {}},
      {"https://1.1.1.1/dns-query?x=1#proxyA&h3=true",
       "https",
       "https://1.1.1.1:443/dns-query",
       "proxyA",
       {{"h3", "true"}}},
      {"https://doh.example:8443/q#a&k=v=w&b", "https", "https://doh.example:8443/q", "b", {{"k", "v=w"}}},
      {"dhcp://Ethernet", "dhcp", "Ethernet", "", {}},
  };
  for (const auto& c : cases) {
    // Passes true, which is not what a caller gets by leaving HTTP/3 off, so the PreferH3 check
    // below shows that the flag is carried over.
    auto ns = parseNameServer({c.text}, true);
    // The streamed text is evaluated only when the assertion fails, so error() is not called on a
    // result that holds a value.
    ASSERT_TRUE(ns.has_value()) << c.text << ": " << ns.error().Message();
    ASSERT_EQ(ns->size(), 1u);
    const auto& s = ns->front();
    EXPECT_EQ(s.Net, c.net) << c.text;
    EXPECT_EQ(s.Addr, c.addr) << c.text;
    EXPECT_EQ(s.ProxyAdapter, c.proxy) << c.text;
    EXPECT_EQ(s.Params, c.params) << c.text;
    EXPECT_TRUE(s.PreferH3);
    // The holder is the dialer's own: a later interface change reaches the upstream.
    EXPECT_EQ(s.Interface, dns::DefaultInterfaceHolder()) << c.text;
  }
}

TEST(ParseNameServer, Errors) {
  // The valid first server moves the bad one to index 1, which shows that the message counts from
  // zero and names the failing entry.
  auto scheme = parseNameServer({"8.8.8.8", "sdns://AQcAAAAAAAAA"}, false);
  ASSERT_FALSE(scheme.has_value());
  EXPECT_EQ(scheme.error().Message(), "DNS NameServer[1] unsupport scheme: sdns");
  auto format = parseNameServer({"tls://[::1"}, false);
  ASSERT_FALSE(format.has_value());
  // rfind with position 0 matches only at the start, so just the prefix is fixed; the rest is the
  // URL parser's own wording for the unclosed bracket.
  EXPECT_EQ(format.error().Message().rfind("DNS NameServer[0] format error: ", 0), 0u) << format.error().Message();
}

TEST(ParseNameServerPolicy, ListsTextsAndKeys) {
  auto p =
      parseNameServerPolicy({{"+.example.com", {"1.1.1.1", "tls://8.8.8.8"}}, {"geosite:cn", {"223.5.5.5"}}}, false);
  ASSERT_TRUE(p.has_value()) << p.error().Message();
  ASSERT_EQ(p->size(), 2u);
  EXPECT_EQ((*p)[0].second.size(), 2u);
  EXPECT_EQ((*p)[1].first, "geosite:cn");
  // The keys break one rule each: a trailing dot, an empty label in the middle, and no text at
  // all. The server is valid, so the key must be the cause.
  for (const std::string key : {"example.com.", "a..b", ""}) {
    auto bad = parseNameServerPolicy({{key, {"1.1.1.1"}}}, false);
    ASSERT_FALSE(bad.has_value()) << key;
    EXPECT_EQ(bad.error().Message(), "DNS ResoverRule invalid domain: " + key);
  }
  // A bad server fails before the key is looked at.
  auto server = parseNameServerPolicy({{"a..b", {"sdns://x"}}}, false);
  ASSERT_FALSE(server.has_value());
  EXPECT_EQ(server.error().Message(), "DNS NameServer[0] unsupport scheme: sdns");
}

Result<std::unique_ptr<Config>> parseDoc(const std::string& doc) { return Parse(doc); }

// Several rows leave enable out and still fail, since only the empty nameserver list is tied to
// it. The two rows with fake-ip-range: nonsense differ only in the mode: fake-ip refuses the
// range, the default mode lets it pass.
TEST(ParseDNS, SectionChecksHoldWhetherOnOrOff) {
  struct Case {
    std::string doc;
    std::string error;  // empty: parses
  } cases[] = {
      {"dns: {enable: true, nameserver: []}", "if DNS configuration is turned on, NameServer cannot be empty"},
      {"dns: {default-nameserver: []}", "default nameserver should have at least one nameserver"},
      {"dns: {enable: true, default-nameserver: ['tls://dns.example']}", "default nameserver should be pure IP"},
      {"dns: {default-nameserver: ['https://1.1.1.1/dns-query', 'tls://8.8.8.8', 'dhcp://eth0']}", ""},
      {"dns: {nameserver: ['sdns://x']}", "DNS NameServer[0] unsupport scheme: sdns"},
      {"dns: {enhanced-mode: fake-ip, fake-ip-range: nonsense}", "netip.ParsePrefix(\"nonsense\"): invalid prefix"},
      {"dns: {fake-ip-range: nonsense}", ""},
      {"dns: {nameserver-policy: {a.test: {x: 1}}}", "server format error, must be string or array"},
      {"dns: {fallback: ['8.8.8.8'], fallback-filter: {ipcidr: ['240.0.0.0/4', 'oops']}}",
       "DNS FallbackIP[1] format error: oops is not an address prefix"},
  };
  for (const auto& c : cases) {
    auto cfg = parseDoc(c.doc);
    if (c.error.empty()) {
      EXPECT_TRUE(cfg.has_value()) << c.doc << ": " << cfg.error().Message();
    } else {
      ASSERT_FALSE(cfg.has_value()) << c.doc;
      EXPECT_EQ(cfg.error().Message(), c.error) << c.doc;
    }
  }
}

TEST(ParseDNS, RecordFromTheSection) {
  // store-fake-ip is off, so the pool of this test is not set up to persist. The range keeps its
  // host bits on purpose, for the TUN check further down.
  auto cfg = parseDoc(
      "hosts: {a.test: 10.1.1.1}\n"
      "profile: {store-fake-ip: false}\n"
      "dns:\n  enable: true\n  listen: 127.0.0.1:1053\n  ipv6: true\n  enhanced-mode: fake-ip\n"
      "  fake-ip-range: 10.0.0.5/8\n  fake-ip-filter: ['+.lan']\n"
      "  nameserver: ['127.0.0.1:5353']\n  fallback: ['tls://dns.fallback.test', '9.9.9.9']\n"
      "  fallback-filter: {ipcidr: ['240.0.0.0/4'], domain: ['+.google.com']}\n"
      "  nameserver-policy: {'+.corp.test': '10.0.0.53'}\n");
  ASSERT_TRUE(cfg.has_value()) << cfg.error().Message();
  const DNS& d = (*cfg)->DNS;
  EXPECT_TRUE(d.Enable);
  EXPECT_TRUE(d.IPv6);
  EXPECT_EQ(d.Listen, "127.0.0.1:1053");
  ASSERT_EQ(d.NameServer.size(), 1u);
  EXPECT_EQ(d.NameServer[0].Addr, "127.0.0.1:5353");
  EXPECT_EQ(d.Fallback.size(), 2u);
  EXPECT_EQ(d.FallbackFilter.IPCIDR.size(), 1u);
  EXPECT_EQ(d.FallbackFilter.Domain, std::vector<std::string>{"+.google.com"});
  // Neither geoip nor geoip-code is in the document, so these are the defaults, kept although
  // other filter keys are set.
  EXPECT_TRUE(d.FallbackFilter.GeoIP);
  EXPECT_EQ(d.FallbackFilter.GeoIPCode, "CN");
  ASSERT_EQ(d.NameServerPolicy.size(), 1u);
  EXPECT_EQ(d.NameServerPolicy[0].second[0].Addr, "10.0.0.53:53");
  // Compares pointers: with use-hosts on, the resolver shares the very table of the configuration,
  // not a copy.
  EXPECT_EQ(d.Hosts, (*cfg)->Hosts);
  ASSERT_NE(d.FakeIPRange, nullptr);
  // The skip set holds the filter and the fallback servers named by host name.
  EXPECT_TRUE(d.FakeIPRange->ShouldSkipped("printer.lan"));
  // The server's address holds dns.fallback.test:853, and the port has to be cut off for this name
  // to match.
  EXPECT_TRUE(d.FakeIPRange->ShouldSkipped("dns.fallback.test"));
  EXPECT_FALSE(d.FakeIPRange->ShouldSkipped("example.com"));
  EXPECT_EQ((*cfg)->General.Inbound.Tun.Inet4Address, std::vector<std::string>{"10.0.0.5/30"});

  // Outside fake-ip mode no pool is made; without use-hosts the resolver gets no hosts.
  auto plain = parseDoc("dns: {use-hosts: false}\n");
  ASSERT_TRUE(plain.has_value());
  EXPECT_EQ(plain->get()->DNS.FakeIPRange, nullptr);
  EXPECT_EQ(plain->get()->DNS.Hosts, nullptr);
  // With no fallback servers the filter section is not copied, so the list stays empty.
  EXPECT_TRUE(plain->get()->DNS.FallbackFilter.IPCIDR.empty());
}

// The range sets the TUN address in any mode, as the third row shows without fake-ip, and a range
// that does not parse falls back to 198.18.0.1.
TEST(ParseTun, AddressesFromTheFakeRange) {
  struct Case {
    std::string doc;
    std::vector<std::string> inet4;
  } cases[] = {
      {"", {"198.18.0.1/30"}},
      {"dns: {enhanced-mode: fake-ip}", {"198.18.0.1/30"}},
      {"dns: {fake-ip-range: 10.0.0.5/8}", {"10.0.0.5/30"}},
      {"dns: {fake-ip-range: nonsense}", {"198.18.0.1/30"}},
  };
  for (const auto& c : cases) {
    auto cfg = parseDoc(c.doc);
    ASSERT_TRUE(cfg.has_value()) << c.doc << ": " << cfg.error().Message();
    EXPECT_EQ((*cfg)->General.Inbound.Tun.Inet4Address, c.inet4) << c.doc;
  }
  // ipv6: false has to clear the given inet6-address even with TUN enabled, while the other TUN
  // keys survive. redirect-to-tun is written under ebpf and must still reach the TUN record.
  auto off = parseDoc(
      "ipv6: false\ntun: {enable: true, inet6-address: ['fd00::1/126'], mtu: 1400}\n"
      "ebpf: {redirect-to-tun: [eth0]}\n");
  ASSERT_TRUE(off.has_value()) << off.error().Message();
  const Tun& t = (*off)->General.Inbound.Tun;
  EXPECT_TRUE(t.Inet6Address.empty());
  EXPECT_TRUE(t.Enable);
  EXPECT_EQ(t.MTU, 1400u);
  EXPECT_EQ(t.RedirectToTun, std::vector<std::string>{"eth0"});
  auto on = parseDoc("tun: {inet6-address: ['fd00::1/126']}\n");
  ASSERT_TRUE(on.has_value());
  // The expected list follows the host: the address is kept only where verifyIP6 finds an IPv6
  // address, so the test holds on machines with and without one.
  EXPECT_EQ((*on)->General.Inbound.Tun.Inet6Address,
            verifyIP6() ? std::vector<std::string>{"fd00::1/126"} : std::vector<std::string>{});
}

}  // namespace
}  // namespace core::config
