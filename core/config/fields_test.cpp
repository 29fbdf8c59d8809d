// The TUN and TUIC field tables: every record of a section walks the same fields under the same
// keys, a profile is read under the profile's spellings only, and JSON out follows the table.
#include "core/config/fields.hpp"

#include <gtest/gtest.h>

#include <boost/json/serialize.hpp>
#include <algorithm>
#include <string>
#include <vector>

#include "core/config/general.hpp"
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

}  // namespace
}  // namespace core::config
