/*
 * Checks the prefix text forms, the exact JSON texts of the server settings, and the TUN change
 * test. The JSON texts are compared whole, so a moved, added or missing key fails. The TUN test
 * first tries chosen edits of one base record, then walks the field table and changes one member
 * at a time, so that a field the comparison misses is named in the failure.
 */
#include "core/listener/config/records.hpp"

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "core/listener/config/fields.hpp"
#include "core/listener/config/shadowsocks.hpp"
#include "testing/field_values.hpp"

namespace core::listener::config {
namespace {

TEST(ListenPrefix, TextFormsRoundTripAndBadOnesFail) {
  struct Case {
    std::string text, want;  // want empty: the parse fails
  };
  // The first two rows keep the host bits at different lengths. The failing rows cover a missing
  // slash, a length beyond 32 or 128, a sign, a zone, a name in place of an address, and nothing
  // after the slash.
  const Case cases[] = {
      {"198.18.0.1/30", "198.18.0.1/30"},
      {"198.18.0.1/16", "198.18.0.1/16"},
      {"fdfe:dcba:9876::1/126", "fdfe:dcba:9876::1/126"},
      {"0.0.0.0/0", "0.0.0.0/0"},
      {"198.18.0.1", ""},
      {"198.18.0.1/33", ""},
      {"::1/129", ""},
      {"198.18.0.1/-1", ""},
      {"198.18.0.1/+8", ""},
      {"fe80::1%eth0/64", ""},
      {"example.org/8", ""},
      {"198.18.0.1/", ""},
  };
  for (const auto& c : cases) {
    auto p = ParseListenPrefix(c.text);
    if (c.want.empty()) {
      EXPECT_FALSE(p) << c.text;
      continue;
    }
    // Stops the test on failure, since the lines below dereference the result.
    ASSERT_TRUE(p) << c.text << ": " << p.error().Message();
    EXPECT_EQ(p->String(), c.want);
    EXPECT_EQ(boost::json::serialize(p->MarshalJSON()), "\"" + c.want + "\"");
  }
  // A prefix without an address becomes null, not an empty string.
  EXPECT_EQ(boost::json::serialize(ListenPrefix{}.MarshalJSON()), "null");
  EXPECT_FALSE(ListenPrefixFromJSON(boost::json::value(3)));
  // One bad text fails the whole list even with good ones around it, and the message must quote
  // the bad one.
  auto list = StringSliceToListenPrefixSlice({"10.0.0.1/8", "bad", "fc00::/7"});
  ASSERT_FALSE(list);
  EXPECT_NE(list.error().Message().find("bad"), std::string::npos);
}

TEST(ServerRecords, JSONFormsHoldTheirKeysInOrder) {
  // An empty record still writes all its keys.
  EXPECT_EQ(ShadowsocksServer{}.String(), R"({"Enable":false,"Listen":"","Password":"","Cipher":""})");
  // The fields left unset here, such as ALPN and MaxIdleTime, must not show up in the text.
  TuicServer t{.Enable = true, .Listen = "127.0.0.1:443", .Token = {"a"}, .Certificate = "c", .PrivateKey = "k"};
  EXPECT_EQ(t.String(),
            R"({"enable":true,"listen":"127.0.0.1:443","token":["a"],"certificate":"c","private-key":"k"})");
  // Set in the opposite order to the table: "max-idle-time" still comes out before "alpn", so the
  // table decides the order.
  t.ALPN = {"h3"};
  t.MaxIdleTime = 15000;
  EXPECT_EQ(t.String(), R"({"enable":true,"listen":"127.0.0.1:443","token":["a"],"certificate":"c",)"
                        R"("private-key":"k","max-idle-time":15000,"alpn":["h3"]})");
  VmessServer v{
      .Enable = true, .Listen = "127.0.0.1:10086", .Users = {{"u", "b831381d-6324-4d53-ad4f-8cda48b30811", 1}}};
  EXPECT_EQ(v.String(), R"({"Enable":true,"Listen":"127.0.0.1:10086","Users":[{"Username":"u",)"
                        R"("UUID":"b831381d-6324-4d53-ad4f-8cda48b30811","AlterID":1}]})");
}

TEST(TunChange, ListsCompareIrrespectiveOfOrder) {
  // Dereferenced unchecked, so it must be given only texts that parse.
  auto prefixes = [](std::vector<std::string> t) { return *StringSliceToListenPrefixSlice(t); };
  // The lists hold two different elements each, so that swapping them gives a real reordering.
  Tun base{.Enable = true,
           .DNSHijack = {"0.0.0.0:53", "1.1.1.1:53"},
           .Inet4Address = prefixes({"198.18.0.1/16", "10.0.0.1/8"}),
           .IncludeUID = {3, 1}};
  struct Case {
    std::string name;
    std::function<void(Tun&)> change;
    bool changed;
  };
  const std::vector<Case> cases = {
      {"nothing", [](Tun&) {}, false},
      {"reordered lists",
       [&](Tun& t) {
         t.DNSHijack = {"1.1.1.1:53", "0.0.0.0:53"};
         t.Inet4Address = prefixes({"10.0.0.1/8", "198.18.0.1/16"});
         t.IncludeUID = {1, 3};
       },
       false},
      {"redirect-to-tun only", [](Tun& t) { t.RedirectToTun = {"eth0"}; }, false},
      {"one more hijack", [](Tun& t) { t.DNSHijack.push_back("8.8.8.8:53"); }, true},
      {"another prefix length",
       [&](Tun& t) {
         // Same address, but length 15 instead of 16, which must count as a change.
         t.Inet4Address = prefixes({"198.18.0.1/15", "10.0.0.1/8"});
       },
       true},
      {"device", [](Tun& t) { t.Device = "utun9"; }, true},
      {"stack", [](Tun& t) { t.Stack = constant::TUNStack::System; }, true},
      {"disabled", [](Tun& t) { t.Enable = false; }, true},
      {"package", [](Tun& t) { t.ExcludePackage = {"a"}; }, true},
  };
  for (const auto& c : cases) {
    // Each case edits a fresh copy, so no change carries over to the next.
    Tun wanted = base;
    c.change(wanted);
    EXPECT_EQ(TunChanged(base, wanted), c.changed) << c.name;
  }
  EXPECT_TRUE(TunChanged(Tun{}, base));
  EXPECT_FALSE(TunChanged(Tun{}, Tun{}));

  // Every field of the TUN table counts, one changed at a time.
  size_t fields = 0;
  // The count comes from the table itself, so new fields are covered without touching the test.
  TunFields(base, [&](const FieldKeys&, const auto&) { ++fields; });
  for (size_t n = 0; n < fields; ++n) {
    Tun wanted = base;
    std::string key;
    size_t i = 0;
    TunFields(wanted, [&](const FieldKeys& k, auto& member) {
      // The counter moves on for each member, and only member n gets past this line. Its key is
      // kept to name the field if the comparison misses it.
      if (i++ != n) return;
      key = k.api;
      testing_support::ChangeField(member);
    });
    EXPECT_TRUE(TunChanged(base, wanted)) << key;
  }
}

}  // namespace
}  // namespace core::listener::config
