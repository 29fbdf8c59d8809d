/*
 * Checks what UnmarshalRawConfig makes of small YAML documents: which defaults survive, what null
 * and empty lists do, which spellings count and which documents are refused. Each test writes its
 * own text and looks at the resulting record, so the tests share no state. The last two carry the
 * record on through GeneralFromRaw and TuicServerFromRaw to GeneralJSON, to fix the exact output
 * and what must stay out of it.
 */
#include "core/config/raw.hpp"

#include <gtest/gtest.h>

#include <boost/json/serialize.hpp>

#include "core/config/general.hpp"

namespace core::config {
namespace {

// On a refused document the record returned still holds the defaults, so checks on defaults may
// pass afterwards; the failure reported here is what marks the test.
RawConfig mustRead(std::string_view doc) {
  auto r = UnmarshalRawConfig(doc);
  EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().Message());
  return r ? *r : RawConfig{};
}

TEST(RawConfig, EmptyDocumentGivesTheDefaults) {
  // No text, a comment alone and an explicit null are three ways to write a document without
  // content, and must read alike.
  for (std::string_view doc : {"", "# only a comment\n", "~\n"}) {
    SCOPED_TRACE(doc);
    RawConfig r = mustRead(doc);
    EXPECT_EQ(r.Mode, tunnel::TunnelMode::Rule);
    EXPECT_EQ(r.LogLevel, log::LogLevel::Info);
    EXPECT_TRUE(r.IPv6);
    EXPECT_EQ(r.Port + r.SocksPort + r.RedirPort + r.TProxyPort + r.MixedPort, 0);
    EXPECT_EQ(r.BindAddress, "*");
    EXPECT_EQ(r.GeodataLoader, "memconservative");
    EXPECT_EQ(r.FindProcessMode, "strict");
    EXPECT_FALSE(r.DNS.Enable);
    EXPECT_EQ(r.DNS.EnhancedMode, constant::DNSMode::Mapping);
    EXPECT_EQ(r.DNS.NameServer.size(), 2u);
    EXPECT_EQ(r.DNS.NameServer[1], "tls://223.5.5.5:853");
    EXPECT_EQ(r.DNS.DefaultNameserver,
              (std::vector<std::string>{"114.114.114.114", "223.5.5.5", "8.8.8.8", "1.0.0.1"}));
    EXPECT_EQ(r.DNS.FakeIPRange, "198.18.0.1/16");
    EXPECT_EQ(r.DNS.FakeIPFilter.size(), 3u);
    EXPECT_TRUE(r.DNS.UseHosts);
    EXPECT_TRUE(r.DNS.FallbackFilter.GeoIP);
    EXPECT_EQ(r.DNS.FallbackFilter.GeoIPCode, "CN");
    EXPECT_FALSE(r.Tun.Enable);
    EXPECT_EQ(r.Tun.Stack, constant::TUNStack::Gvisor);
    EXPECT_EQ(r.Tun.DNSHijack, std::vector<std::string>{"0.0.0.0:53"});
    EXPECT_TRUE(r.Tun.AutoRoute);
    EXPECT_TRUE(r.Tun.AutoDetectInterface);
    EXPECT_EQ(r.Tun.Inet6Address, std::vector<std::string>{"fdfe:dcba:9876::1/126"});
    EXPECT_FALSE(r.Sniffer.Enable);
    EXPECT_TRUE(r.Sniffer.OverrideDest);
    EXPECT_TRUE(r.Sniffer.ForceDnsMapping);
    EXPECT_TRUE(r.Sniffer.ParsePureIp);
    EXPECT_EQ(r.TuicServer.MaxIdleTime, 15000);
    EXPECT_EQ(r.TuicServer.AuthenticationTimeout, 1000);
    EXPECT_EQ(r.TuicServer.ALPN, std::vector<std::string>{"h3"});
    EXPECT_EQ(r.TuicServer.MaxUdpRelayPacketSize, 1500);
    EXPECT_EQ(r.IPTables.InboundInterface, "lo");
    EXPECT_TRUE(r.Profile.StoreSelected);
    EXPECT_FALSE(r.Profile.StoreFakeIP);
    // Just non-empty: the download addresses can change without touching this test.
    EXPECT_FALSE(r.GeoXUrl.GeoIp.empty());
    EXPECT_FALSE(r.GeoXUrl.Mmdb.empty());
    EXPECT_FALSE(r.GeoXUrl.GeoSite.empty());
    EXPECT_TRUE(r.Proxy.empty() && r.ProxyGroup.empty() && r.Rule.empty());
  }
}

TEST(RawConfig, NestedSectionsKeepTheirAbsentDefaults) {
  // Each section sets few keys, so the checks below on lists and ranges see values the reader had
  // to leave alone.
  RawConfig r = mustRead("dns:\n  enable: true\ntun:\n  enable: true\n  mtu: 9000\n");
  EXPECT_TRUE(r.DNS.Enable);
  EXPECT_EQ(r.DNS.NameServer.size(), 2u);
  EXPECT_EQ(r.DNS.DefaultNameserver.size(), 4u);
  EXPECT_EQ(r.DNS.FakeIPRange, "198.18.0.1/16");
  EXPECT_TRUE(r.Tun.Enable);
  EXPECT_EQ(r.Tun.MTU, 9000u);
  EXPECT_EQ(r.Tun.DNSHijack, std::vector<std::string>{"0.0.0.0:53"});
}

TEST(RawConfig, PresentListsReplaceAndNullsKeepOrEmpty) {
  // `default-nameserver:` with nothing after it is a null, not an empty list, and `sniffer: ~` is
  // a null for a whole section.
  RawConfig r = mustRead(
      "dns:\n  nameserver: []\n  default-nameserver:\n  listen: ~\n"
      "mode: ~\nbind-address: ~\nsniffer: ~\ntun:\n  dns-hijack: [1.1.1.1:53]\n");
  EXPECT_TRUE(r.DNS.NameServer.empty());         // an empty list replaces the default
  EXPECT_TRUE(r.DNS.DefaultNameserver.empty());  // a null list is empty
  EXPECT_EQ(r.DNS.FakeIPRange, "198.18.0.1/16");
  EXPECT_EQ(r.Mode, tunnel::TunnelMode::Rule);  // a null scalar keeps its default
  EXPECT_EQ(r.BindAddress, "*");
  // A null section leaves its record as it was, so the true default survives.
  EXPECT_TRUE(r.Sniffer.OverrideDest);
  EXPECT_EQ(r.Tun.DNSHijack, std::vector<std::string>{"1.1.1.1:53"});
}

TEST(RawConfig, EnumeratedValues) {
  // Letter case is up to each type: mode and find-process-mode accept capitals, while log-level
  // refuses INFO and enhanced-mode refuses Fake-IP. Three of the keys share the text "invalid
  // mode".
  struct Case {
    std::string doc;
    std::string error;  // empty: reads
  } cases[] = {
      {"mode: GLOBAL\n", ""},
      {"mode: Direct\n", ""},
      {"mode: everything\n", "invalid mode"},
      {"log-level: warning\n", ""},
      {"log-level: INFO\n", "invalid mode"},
      {"find-process-mode: ALWAYS\n", ""},
      {"find-process-mode: sometimes\n", "invalid find process mode"},
      {"dns:\n  enhanced-mode: fake-ip\n", ""},
      {"dns:\n  enhanced-mode: Fake-IP\n", "invalid mode"},
      {"tun:\n  stack: System\n", ""},
      {"tun:\n  stack: quantum\n", "invalid tun stack"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.doc);
    auto r = UnmarshalRawConfig(c.doc);
    if (c.error.empty()) {
      EXPECT_TRUE(r.has_value()) << r.error().Message();
    } else {
      // Stops the test when the document was read after all, since there would be no error to look
      // at.
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().Message(), c.error);
    }
  }
  // Reading without an error does not show which value was chosen, so three of the accepted
  // spellings are checked by result. The find-process-mode text is stored in lower case.
  EXPECT_EQ(mustRead("mode: GLOBAL\n").Mode, tunnel::TunnelMode::Global);
  EXPECT_EQ(mustRead("find-process-mode: ALWAYS\n").FindProcessMode, "always");
  EXPECT_EQ(mustRead("tun:\n  stack: System\n").Tun.Stack, constant::TUNStack::System);
}

TEST(RawConfig, BadDocumentsFailWhole) {
  // In turn: broken syntax, a repeated key, text for a number, text for a boolean, a list for a
  // section, a mapping for a list, a list as a rule, a negative for an unsigned member, and a list
  // as the document. Refusal is checked, not the wording.
  for (std::string_view doc : {"port: [1\n", "port: 1\nport: 2\n", "port: eighty\n", "ipv6: maybe\n", "dns: [a]\n",
                               "proxies: {a: 1}\n", "rules: [[a]]\n", "tun:\n  mtu: -1\n", "- a\n- b\n"}) {
    SCOPED_TRACE(doc);
    EXPECT_FALSE(UnmarshalRawConfig(doc).has_value());
  }
}

TEST(RawConfig, KeysAreReadAsSpelled) {
  RawConfig r = mustRead(
      "Port: 7890\n"
      "tun:\n  inet4-route-address: [10.0.0.0/8]\n  inet6_route_address: ['fd00::/8']\n"
      "tls:\n  custom-certificates: [x]\n  custom-certifactes: [PEM]\n");
  // `Port` with a capital is an unknown key and is ignored, so the default 0 remains.
  EXPECT_EQ(r.Port, 0);
  // The two route lists are spelled differently: the inet4 key with hyphens is not recognized,
  // while the inet6 key with underscores is.
  EXPECT_TRUE(r.Tun.Inet4RouteAddress.empty());
  EXPECT_EQ(r.Tun.Inet6RouteAddress, std::vector<std::string>{"fd00::/8"});
  // The certificates are read from `custom-certifactes`. The x under the ordinary spelling is
  // ignored, so tidying the key in the field table would change what existing profiles load.
  EXPECT_EQ(r.TLS.CustomTrustCert, std::vector<std::string>{"PEM"});
}

TEST(RawConfig, CollectionsKeepDocumentOrder) {
  // Names are written out of alphabetical order, b before a and z before a, so a container that
  // sorts its keys would fail the checks below.
  RawConfig r = mustRead(
      "proxies:\n  - {name: b, type: direct}\n  - {name: a, type: direct}\n"
      "hosts:\n  z.example: 1.2.3.4\n  a.example: 5.6.7.8\n"
      "dns:\n  nameserver-policy:\n    '+.lan': 10.0.0.1\n    corp: [10.0.0.2, 10.0.0.3]\n"
      "sniffer:\n  sniff:\n    TLS: {ports: [443]}\n    http: {ports: ['80-81'], override-destination: false}\n"
      "tunnels:\n  - tcp/udp,127.0.0.1:6553,8.8.8.8:53,proxy\n");
  ASSERT_EQ(r.Proxy.size(), 2u);
  EXPECT_EQ(r.Proxy[0].Find("name")->AsString(), "b");
  ASSERT_EQ(r.Hosts.size(), 2u);
  EXPECT_EQ(r.Hosts[0], (std::pair<std::string, std::string>{"z.example", "1.2.3.4"}));
  ASSERT_EQ(r.DNS.NameServerPolicy.size(), 2u);
  // A single text becomes a list of one, while corp, written as a list, keeps its two servers.
  EXPECT_EQ(r.DNS.NameServerPolicy[0].second, std::vector<std::string>{"10.0.0.1"});
  EXPECT_EQ(r.DNS.NameServerPolicy[1].second.size(), 2u);
  ASSERT_EQ(r.Sniffer.Sniff.size(), 2u);
  // 443 is a number in the document and is stored as text, like the quoted range '80-81'.
  EXPECT_EQ(r.Sniffer.Sniff[0].second.Ports, std::vector<std::string>{"443"});
  // Unset is not the same as false: TLS leaves the key out and http writes false, and the record
  // must show the difference.
  EXPECT_FALSE(r.Sniffer.Sniff[0].second.OverrideDest.has_value());
  EXPECT_EQ(r.Sniffer.Sniff[1].second.OverrideDest, std::optional<bool>(false));
  ASSERT_EQ(r.Tunnels.size(), 1u);
  EXPECT_EQ(r.Tunnels[0].Proxy, "proxy");
}

TEST(GeneralJSON, OfAnEmptyDocument) {
  General g = GeneralFromRaw(mustRead(""));
  // The TUIC part is filled in by its own conversion; without this step the output would not
  // reflect the record's values, such as the idle time of 15000.
  g.Inbound.TuicServer = TuicServerFromRaw(mustRead("").TuicServer);
  const std::string got = boost::json::serialize(GeneralJSON(g));
  // Compared as one string, so key order and spelling count too. Empty lists print as null. The
  // tun object shows auto-route false and dns-hijack null although RawTun starts with true and one
  // entry, so those defaults are not carried over here.
  const std::string want =
      R"({"port":0,"socks-port":0,"redir-port":0,"tproxy-port":0,"mixed-port":0,)"
      R"("tun":{"enable":false,"device":"","stack":"gVisor","dns-hijack":null,"auto-route":false,"auto-detect-interface":false},)"
      R"("tuic-server":{"enable":false,"listen":"","certificate":"","max-idle-time":15000,"authentication-timeout":1000,"alpn":["h3"],"max-udp-relay-packet-size":1500},)"
      R"("authentication":null,"allow-lan":false,"bind-address":"*","inbound-tfo":false,"mode":"rule",)"
      R"("UnifiedDelay":false,"log-level":"info","ipv6":true,"interface-name":"","geodata-mode":false,)"
      R"("geodata-loader":"memconservative","tcp-concurrent":false,"find-process-mode":"strict",)"
      R"("sniffing":false,"global-client-fingerprint":""})";
  EXPECT_EQ(got, want);
}

TEST(GeneralJSON, SecretsAndInternalSettingsNeverAppear) {
  General g = GeneralFromRaw(
      mustRead("secret: s3cr3t\nexternal-controller: 127.0.0.1:9090\nrouting-mark: 77\nss-config: ss://x\n"
               "ebpf: {redirect-to-tun: [eth0]}\ntuic-server: {token: [tok3n], private-key: k3y}\n"));
  g.Inbound.TuicServer = TuicServerFromRaw(mustRead("tuic-server: {token: [tok3n], private-key: k3y}\n").TuicServer);
  // Shows that the setting did reach General, so its absence from the text below is the work of
  // GeneralJSON and not of a lost value.
  EXPECT_EQ(g.Inbound.Tun.RedirectToTun, std::vector<std::string>{"eth0"});
  const std::string got = boost::json::serialize(GeneralJSON(g));
  // Holds both values and key names. The search is for plain substrings, so a new output field
  // whose value happens to contain 77 or 9090 would fail here as well.
  for (std::string_view hidden : {"s3cr3t", "9090", "77", "ss://x", "eth0", "tok3n", "k3y", "secret", "routing-mark"}) {
    EXPECT_EQ(got.find(hidden), std::string::npos) << hidden;
  }
}

}  // namespace
}  // namespace core::config
