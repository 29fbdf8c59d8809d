// The section field tables: every record of a section walks the same fields under the same keys,
// a profile is read under the profile's spellings only, JSON out follows the table, and PATCH
// sets what the table lets it.
#include "core/config/fields.hpp"

#include <gtest/gtest.h>

#include <boost/json/serialize.hpp>
#include <algorithm>
#include <string>
#include <vector>

#include <boost/json/parse.hpp>

#include "core/config/general.hpp"
#include "core/config/patch.hpp"
#include "core/config/raw.hpp"
#include "core/listener/config/records.hpp"

namespace core::config {
namespace {

template <class Record, class Walk>
std::vector<std::string> keysOf(Walk walk) {
  Record r;
  std::vector<std::string> keys;
  walk(r, [&](const FieldKeys& k, auto&) {
    keys.push_back(std::string(k.profile) + "|" + std::string(k.api) + (k.patched ? "" : "|not patched"));
  });
  return keys;
}

TEST(SectionFields, EveryRecordOfASectionHasEveryFieldUnderOneSpelling) {
  auto tun = [](auto& r, auto f) { TunFields(r, f); };
  auto tuic = [](auto& r, auto f) { TuicServerFields(r, f); };
  const auto general = keysOf<Tun>(tun);
  EXPECT_EQ(keysOf<listener::config::Tun>(tun), general);
  // The profile's section has no IPv4 device addresses; otherwise the same fields in order.
  auto profile = keysOf<RawTun>(tun);
  auto withoutInet4 = general;
  std::erase(withoutInet4, "|inet4-address|not patched");
  EXPECT_EQ(profile, withoutInet4);
  EXPECT_EQ(keysOf<TuicServer>(tuic), keysOf<RawTuicServer>(tuic));
  EXPECT_EQ(keysOf<listener::config::TuicServer>(tuic), keysOf<RawTuicServer>(tuic));

  // A controller key is hyphenated; the profile's is the same key, or the same with
  // underscores where stored profiles spell it so.
  for (const auto& keys : {general, keysOf<TuicServer>(tuic)}) {
    for (const auto& k : keys) {
      const auto bar = k.find('|');
      std::string p = k.substr(0, bar), api = k.substr(bar + 1, k.find('|', bar + 1) - bar - 1);
      EXPECT_EQ(api.find('_'), std::string::npos) << k;
      std::replace(p.begin(), p.end(), '_', '-');
      EXPECT_TRUE(p.empty() || p == api) << k;
    }
  }
}

TEST(SectionFields, AProfileIsReadUnderItsOwnSpellings) {
  auto r = UnmarshalRawConfig(
      "tun:\n"
      "  enable: true\n"
      "  stack: system\n"
      "  mtu: 9000\n"
      "  inet4_route_address: [10.0.0.0/8]\n"
      "  inet4-route-address: [192.0.2.0/24]\n"
      "  inet6_route_address: ['fd00::/8']\n"
      "  inet4-address: [198.18.0.1/30]\n"
      "  include-uid: [1000]\n"
      "tuic-server:\n"
      "  enable: true\n"
      "  max-idle-time: 20000\n"
      "  alpn: [h3, h3-29]\n");
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_TRUE(r->Tun.Enable);
  EXPECT_EQ(r->Tun.Stack.String(), "System");
  EXPECT_EQ(r->Tun.MTU, 9000u);
  EXPECT_EQ(r->Tun.Inet4RouteAddress, std::vector<std::string>{"10.0.0.0/8"}) << "the hyphenated spelling is not read";
  EXPECT_EQ(r->Tun.Inet6RouteAddress, std::vector<std::string>{"fd00::/8"});
  EXPECT_EQ(r->Tun.IncludeUID, std::vector<uint32_t>{1000});
  EXPECT_TRUE(r->Tun.AutoRoute) << "the profile's default";
  EXPECT_EQ(r->TuicServer.MaxIdleTime, 20000);
  EXPECT_EQ(r->TuicServer.AuthenticationTimeout, 1000) << "the profile's default";
  EXPECT_EQ(r->TuicServer.ALPN, (std::vector<std::string>{"h3", "h3-29"}));

  // A wrong kind names the profile's key.
  auto bad = UnmarshalRawConfig("tun:\n  inet4_route_address: {a: 1}\n");
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().Message().find("inet4_route_address"), std::string::npos) << bad.error().Message();
}

TEST(SectionFields, JsonOutWritesWhatTheTableSays) {
  Tun t;
  t.Enable = true;
  t.Stack = constant::TUNStack::System;
  t.AutoRoute = true;
  t.MTU = 1500;
  t.Inet4Address = {"198.18.0.1/30"};
  t.Inet4RouteAddress = {"10.0.0.0/8"};
  t.StrictRoute = false;  // off: left out
  t.UDPTimeout = 30;
  EXPECT_EQ(boost::json::serialize(TunJSON(t)),
            R"({"enable":true,"device":"","stack":"System","dns-hijack":null,"auto-route":true,)"
            R"("auto-detect-interface":false,"mtu":1500,"inet4-address":["198.18.0.1/30"],)"
            R"("inet4-route-address":["10.0.0.0/8"],"udp-timeout":30})");
  TuicServer s;
  s.Token = {"t"};
  s.CongestionController = "bbr";
  EXPECT_EQ(boost::json::serialize(TuicServerJSON(s)),
            R"({"enable":false,"listen":"","token":["t"],"certificate":"","private-key":"",)"
            R"("congestion-controller":"bbr"})");
}

auto generalWalk = [](auto& r, auto f) { GeneralFields(r, f); };

TEST(GeneralFields, EveryRecordHoldsItsShareOfTheGeneralKeys) {
  const auto general = keysOf<General>(generalWalk);
  // The profile has every general key but the tunnel's sniffing flag (its sniffer section sets it).
  auto withoutSniffing = general;
  std::erase(withoutSniffing, "|sniffing");
  EXPECT_EQ(keysOf<RawConfig>(generalWalk), withoutSniffing);
  // The PATCH body holds exactly the keys PATCH sets, in the same order.
  auto patched = general;
  std::erase_if(patched, [](const std::string& k) { return k.ends_with("|not patched"); });
  EXPECT_EQ(keysOf<GeneralPatch>(generalWalk), patched);
  const std::vector<std::string> patchKeys = {"port|port",
                                              "socks-port|socks-port",
                                              "redir-port|redir-port",
                                              "tproxy-port|tproxy-port",
                                              "mixed-port|mixed-port",
                                              "tun|tun",
                                              "tuic-server|tuic-server",
                                              "ss-config|ss-config",
                                              "vmess-config|vmess-config",
                                              "allow-lan|allow-lan",
                                              "bind-address|bind-address",
                                              "mode|mode",
                                              "log-level|log-level",
                                              "ipv6|ipv6",
                                              "interface-name|interface-name",
                                              "tcp-concurrent|tcp-concurrent",
                                              "|sniffing"};
  EXPECT_EQ(patched, patchKeys);
}

TEST(GeneralFields, AProfileReadsTheGeneralKeys) {
  auto r = UnmarshalRawConfig(
      "port: 7890\n"
      "mixed-port: 7893\n"
      "allow-lan: true\n"
      "bind-address: 192.0.2.1\n"
      "mode: GLOBAL\n"
      "log-level: warning\n"
      "ipv6: false\n"
      "unified-delay: true\n"
      "interface-name: eth0\n"
      "routing-mark: 255\n"
      "secret: s3\n"
      "find-process-mode: Always\n"
      "geodata-loader: memc\n"
      "global-client-fingerprint: chrome\n"
      "ebpf: {redirect-to-tun: [eth0]}\n"
      "tun: {enable: true, stack: lwip}\n"
      "tuic-server: {enable: true, token: [t1]}\n");
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->Port, 7890);
  EXPECT_EQ(r->MixedPort, 7893);
  EXPECT_TRUE(r->AllowLan);
  EXPECT_EQ(r->BindAddress, "192.0.2.1");
  EXPECT_EQ(r->Mode, tunnel::TunnelMode::Global);
  EXPECT_EQ(r->LogLevel, log::LogLevel::Warning);
  EXPECT_FALSE(r->IPv6);
  EXPECT_TRUE(r->UnifiedDelay);
  EXPECT_EQ(r->Interface, "eth0");
  EXPECT_EQ(r->RoutingMark, 255);
  EXPECT_EQ(r->Secret, "s3");
  EXPECT_EQ(r->FindProcessMode, "always") << "kept lower-case";
  EXPECT_EQ(r->GeodataLoader, "memc") << "the parser resolves the short name, not the reader";
  EXPECT_EQ(r->GlobalClientFingerprint, "chrome");
  EXPECT_EQ(r->EBpf.RedirectToTun, std::vector<std::string>{"eth0"});
  EXPECT_TRUE(r->Tun.Enable);
  EXPECT_EQ(r->Tun.Stack.String(), "LWIP");
  EXPECT_EQ(r->TuicServer.Token, std::vector<std::string>{"t1"});
  // Untouched keys keep their defaults.
  EXPECT_EQ(r->SocksPort, 0);
  EXPECT_EQ(DefaultRawConfig().BindAddress, "*");
  EXPECT_EQ(DefaultRawConfig().FindProcessMode, "strict");

  struct Bad {
    const char* doc;
    const char* want;  // in the error
  };
  for (const Bad& c :
       {Bad{"port: [1]\n", "port"}, Bad{"allow-lan: 3\n", "allow-lan"}, Bad{"mode: globe\n", "invalid mode"},
        Bad{"log-level: INFO\n", "invalid mode"}, Bad{"find-process-mode: never\n", "find process mode"},
        Bad{"ebpf: [1]\n", "ebpf"}, Bad{"tun: 1\n", "tun"}, Bad{"secret: {a: 1}\n", "secret"}}) {
    auto bad = UnmarshalRawConfig(c.doc);
    ASSERT_FALSE(bad) << c.doc;
    EXPECT_NE(bad.error().Message().find(c.want), std::string::npos) << c.doc << bad.error().Message();
  }
}

TEST(GeneralFields, JsonOutShowsTheReportKeysAndNoSecret) {
  General g;
  g.Inbound.MixedPort = 7890;
  g.Inbound.ShadowSocksConfig = "ss://aes-128-gcm:sspw@:8388";
  g.Inbound.VmessConfig = "vmess://uuid-secret@:10086";
  g.Inbound.BindAddress = "*";
  g.Inbound.TuicServer.Enable = true;
  g.Inbound.TuicServer.Token = {"tok-secret"};
  g.Inbound.TuicServer.PrivateKey = "key-secret";
  g.Controller = {"127.0.0.1:9090", "", "ui", "ctl-secret"};
  g.Mode = tunnel::TunnelMode::Direct;
  g.RoutingMark = 7;
  g.EBpf.RedirectToTun = {"eth9"};
  g.GeodataLoader = "standard";
  g.FindProcessMode = "off";
  EXPECT_EQ(boost::json::serialize(GeneralJSON(g)),
            R"({"port":0,"socks-port":0,"redir-port":0,"tproxy-port":0,"mixed-port":7890,)"
            R"("tun":{"enable":false,"device":"","stack":"gVisor","dns-hijack":null,"auto-route":false,)"
            R"("auto-detect-interface":false},)"
            R"("tuic-server":{"enable":true,"listen":"","certificate":""},"authentication":null,)"
            R"("allow-lan":false,"bind-address":"*","inbound-tfo":false,"mode":"direct","UnifiedDelay":false,)"
            R"("log-level":"info","ipv6":false,"interface-name":"","geodata-mode":false,)"
            R"("geodata-loader":"standard","tcp-concurrent":false,"find-process-mode":"off","sniffing":false,)"
            R"("global-client-fingerprint":""})");
  // The record's own JSON form keeps the secret fields; only the report leaves them out.
  EXPECT_TRUE(TuicServerJSON(g.Inbound.TuicServer).contains("token"));
}

TEST(GeneralFields, PatchSetsWhatTheTableLets) {
  listener::config::Tun lastTun;
  lastTun.Enable = true;
  lastTun.Device = "utun9";
  lastTun.MTU = 1400;
  listener::config::TuicServer lastTuic;
  lastTuic.Enable = true;
  lastTuic.Listen = "127.0.0.1:443";
  auto decode = [&](std::string_view body) { return DecodeGeneralPatch(boost::json::parse(body), lastTun, lastTuic); };

  auto p = decode(R"({"port":1,"socks-port":2,"redir-port":3,"tproxy-port":4,"mixed-port":5,)"
                  R"("ss-config":"ss://x","vmess-config":"vmess://y","allow-lan":true,"bind-address":"::1",)"
                  R"("mode":"Global","log-level":"debug","ipv6":false,"interface-name":"eth1",)"
                  R"("tcp-concurrent":true,"sniffing":true,"tun":{"enable":true,"strict-route":true},)"
                  R"("tuic-server":{"listen":"[::]:8443"},)"
                  R"("unified-delay":true,"UnifiedDelay":"ignored","secret":1,"inbound-tfo":"ignored"})");
  ASSERT_TRUE(p);
  EXPECT_EQ(std::vector<std::optional<int64_t>>({p->Port, p->SocksPort, p->RedirPort, p->TProxyPort, p->MixedPort}),
            (std::vector<std::optional<int64_t>>{1, 2, 3, 4, 5}));
  EXPECT_EQ(p->ShadowSocksConfig, "ss://x");
  EXPECT_EQ(p->VmessConfig, "vmess://y");
  EXPECT_EQ(p->AllowLan, true);
  EXPECT_EQ(p->BindAddress, "::1");
  EXPECT_EQ(p->Mode, tunnel::TunnelMode::Global);
  EXPECT_EQ(p->LogLevel, log::LogLevel::Debug);
  EXPECT_EQ(p->IPv6, false);
  EXPECT_EQ(p->Interface, "eth1");
  EXPECT_EQ(p->TCPConcurrent, true);
  EXPECT_EQ(p->Sniffing, true);
  // A section is laid over the last applied one; "enable" always comes from the body.
  ASSERT_TRUE(p->Tun);
  EXPECT_TRUE(p->Tun->Enable);
  EXPECT_TRUE(p->Tun->StrictRoute);
  EXPECT_EQ(p->Tun->Device, "utun9");
  EXPECT_EQ(p->Tun->MTU, 1400u);
  ASSERT_TRUE(p->TuicServer);
  EXPECT_FALSE(p->TuicServer->Enable);
  EXPECT_EQ(p->TuicServer->Listen, "[::]:8443");

  // Absent keys stay unset.
  auto none = decode(R"({"unknown":1})");
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->Port || none->Tun || none->TuicServer || none->Mode || none->AllowLan);

  for (const char* body :
       {R"([1])", R"({"port":"1"})", R"({"allow-lan":1})", R"({"mode":"globe"})", R"({"log-level":"Debug"})",
        R"({"bind-address":null})", R"({"tun":[]})", R"({"tun":{"stack":"nope"}})", R"({"tun":{"mtu":-1}})",
        R"({"tun":{"inet6-address":["fdfe::1"]}})", R"({"tuic-server":{"alpn":"h3"}})",
        R"({"tuic-server":{"max-idle-time":1.5}})"}) {
    EXPECT_FALSE(decode(body)) << body;
  }
}

}  // namespace
}  // namespace core::config
