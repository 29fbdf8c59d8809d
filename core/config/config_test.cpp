/*
 * Passes whole profile texts to Parse and checks the Config it returns or the message of the first
 * error. The sections lean on one another, since rules, groups and tunnels name proxies that must
 * exist in the same document. Some results are process-wide, such as the group list, the dialer's
 * interface and the client fingerprint, so the last test first sets a known state, then lets a
 * document fail, then lets one succeed.
 */
#include "core/config/config.hpp"

#include <gtest/gtest.h>

#include <boost/json/serialize.hpp>

#include "core/adapter/parser.hpp"
#include "core/component/dialer/options.hpp"
#include "core/tunnel/tunnel.hpp"

namespace core::config {
namespace {

TEST(Parse, EmptyDocument) {
  auto cfg = Parse("");
  ASSERT_TRUE(cfg.has_value()) << cfg.error().Message();
  const General& g = (*cfg)->General;
  EXPECT_EQ(g.Mode, tunnel::TunnelMode::Rule);
  EXPECT_EQ(g.LogLevel, log::LogLevel::Info);
  EXPECT_TRUE(g.IPv6);
  EXPECT_FALSE(g.Inbound.Tun.Enable);
  EXPECT_FALSE((*cfg)->Sniffer.Enable);
  EXPECT_TRUE((*cfg)->Sniffer.Sniffers.empty());
  EXPECT_EQ((*cfg)->Proxies.size(), 5u);  // the four built-ins and GLOBAL
  EXPECT_TRUE((*cfg)->Providers.contains("default"));
  ASSERT_NE((*cfg)->Hosts->Search("localhost"), nullptr);
  // JSON out spells this key UnifiedDelay, while a profile writes unified-delay, so the search is
  // for that exact spelling.
  const std::string json = boost::json::serialize(GeneralJSON(g));
  EXPECT_NE(json.find(R"("UnifiedDelay":false)"), std::string::npos);
  EXPECT_NE(json.find(R"("mode":"rule")"), std::string::npos);
}

TEST(Parse, AWholeProfile) {
  auto cfg = Parse(
      "mixed-port: 7890\nauthentication: ['u:p']\n"
      "proxies:\n  - {name: s1, type: socks5, server: 127.0.0.1, port: 1080}\n"
      "proxy-groups:\n  - {name: pick, type: select, proxies: [s1, DIRECT]}\n"
      "rules:\n  - DOMAIN-SUFFIX,example.com,pick\n  - MATCH,DIRECT\n"
      "tunnels:\n  - tcp,127.0.0.1:6553,8.8.8.8:53,pick\n"
      "sniffer:\n  enable: true\n  sniff:\n    tls: {ports: ['443', '8443-8444']}\n  force-domain: "
      "['+.example.org']\n");
  ASSERT_TRUE(cfg.has_value()) << cfg.error().Message();
  EXPECT_EQ((*cfg)->General.Inbound.MixedPort, 7890);
  EXPECT_EQ((*cfg)->Users.size(), 1u);
  EXPECT_EQ((*cfg)->Rules.size(), 2u);
  EXPECT_TRUE((*cfg)->Proxies.contains("pick"));
  // An ASSERT, because at() below throws when there is no TLS entry.
  ASSERT_EQ((*cfg)->Sniffer.Sniffers.size(), 1u);
  const auto& tls = (*cfg)->Sniffer.Sniffers.at(constant::sniffer::Type::TLS);
  EXPECT_TRUE(tls.OverrideDest);
  // A range counts as one entry: '443' and '8443-8444' make two, not three.
  EXPECT_EQ(tls.Ports.size(), 2u);
  EXPECT_NE((*cfg)->Sniffer.ForceDomain->Search("a.example.org"), nullptr);
}

// In the first row GEOIP,CN has no target after its payload, so CN itself is looked up as the
// proxy and is not found.
TEST(Parse, FirstErrorEndsTheParse) {
  struct Case {
    std::string doc;
    std::string error;
  } cases[] = {
      {"rules:\n  - GEOIP,CN\n", "rules[0] [GEOIP,CN] error: proxy [CN] not found"},
      {"hosts:\n  a.example: nope\n", "nope is not a valid IP"},
      {"tunnels:\n  - tcp,127.0.0.1:6553,8.8.8.8:53,ghost\n", "tunnel proxy ghost not found"},
      {"sniffer:\n  sniff:\n    quic: {ports: [443]}\n", "not find the sniffer[quic]"},
      {"sniffer:\n  sniffing: [tls]\n  port-whitelist: ['80-']\n", "80- format error"},
      {"external-ui: ../../outside\n", ""},  // refused, whatever the wording
      {"mode: sideways\n", "invalid mode"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.doc);
    auto r = Parse(c.doc);
    ASSERT_FALSE(r.has_value());
    if (!c.error.empty()) {
      EXPECT_EQ(r.error().Message(), c.error);
    }
  }
}

TEST(Parse, AFailingDocumentLeavesTheProcessAlone) {
  ASSERT_TRUE(Parse("proxy-groups:\n  - {name: kept, type: select, proxies: [DIRECT]}\n").has_value());
  component::dialer::DefaultInterface.Store("");
  const auto range = tunnel::FakeIPRange();
  // The sections are well formed up to the rule, whose target does not exist, so a value written
  // before the rules were checked would show below.
  auto r = Parse(
      "interface-name: eth9\ndns: {fake-ip-range: 10.9.0.1/16}\nglobal-client-fingerprint: edge\n"
      "rule-providers:\n  lan: {type: file, behavior: domain, path: lan.yaml}\n"
      "proxy-groups:\n  - {name: g, type: select, proxies: [DIRECT]}\nrules:\n  - MATCH,nowhere\n");
  ASSERT_FALSE(r.has_value());
  ASSERT_EQ(GroupsList().size(), 1u);
  EXPECT_EQ(GroupsList()[0].Find("name")->AsString(), "kept");
  EXPECT_EQ(component::dialer::DefaultInterface.Load(), "");
  EXPECT_EQ(rules::provider::LookupRuleProvider("lan"), nullptr);
  EXPECT_EQ(tunnel::FakeIPRange().has_value(), range.has_value());
  EXPECT_EQ(adapter::GlobalClientFingerprint.Load(), "");
  // The same key in a document that parses does arrive, so the empty value above comes from the
  // failure and not from an ignored key.
  ASSERT_TRUE(Parse("global-client-fingerprint: edge\n").has_value());
  EXPECT_EQ(adapter::GlobalClientFingerprint.Load(), "edge");
}

}  // namespace
}  // namespace core::config
