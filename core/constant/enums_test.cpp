/*
 * Pins down the text, number and parsing behaviour of the enumerations that the core shares. The
 * first tests go from number to text through String, the formatter, JSON and YAML; the later ones
 * go from text back to a value and check the exact failure messages. Two kinds of reader appear:
 * those that report an error, such as ParseType and the Unmarshal methods, and NewDNSPrefer, which
 * falls back silently. Expected numbers are written as literals, so renumbering an enumerator
 * fails here even when its name still compiles.
 */
#include <string>
#include <vector>

#include <boost/json.hpp>
#include <gtest/gtest.h>
#include <yaml-cpp/yaml.h>

#include "core/common/format/format.hpp"
#include "core/common/utils/strings.hpp"
#include "core/constant/adapters.hpp"
#include "core/constant/dns.hpp"
#include "core/constant/http.hpp"
#include "core/constant/metadata.hpp"
#include "core/constant/provider/interface.hpp"
#include "core/constant/rule.hpp"
#include "core/constant/sniffer/sniffer.hpp"
#include "core/constant/tun.hpp"

namespace core::constant {
namespace {

// Every value of an enumeration with its text, and the values just outside the table.
template <class E>
void expectTexts(const std::vector<std::string>& texts, int first, const std::string& fallback,
                 std::vector<int> outside) {
  // texts[i] belongs to number first + i. For Type, first is 3, so index 3 ("Socks5") is checked
  // against value 6.
  for (size_t i = 0; i < texts.size(); ++i) {
    int v = first + static_cast<int>(i);
    EXPECT_EQ(E(v).String(), texts[i]) << "value " << v;
  }
  for (int v : outside) EXPECT_EQ(E(v).String(), fallback) << "value " << v;
}

TEST(Enums, DisplayTextsAndFallbacks) {
  // Number 2 has the text "all" in its own right, and 3, 7 and -1 share it as the fallback, so the
  // text alone does not show whether a NetWork is in range.
  expectTexts<NetWork>({"tcp", "udp", "all"}, 0, "all", {-1, 3, 7});
  // Twelve texts starting at 3 cover 3 to 14, which is why 0, 1 and 2 are listed as outside along
  // with 15.
  expectTexts<Type>({"HTTP", "HTTPS", "Socks4", "Socks5", "ShadowSocks", "Vmess", "Redir", "TProxy", "Tunnel", "Tun",
                     "Tuic", "Inner"},
                    3, "Unknown", {-1, 0, 1, 2, 15});
  expectTexts<AdapterType>(
      {"Direct",  "Reject",      "Compatible",  "Pass",         "Relay",     "Selector", "Fallback",
       "URLTest", "LoadBalance", "Shadowsocks", "ShadowsocksR", "Snell",     "Socks5",   "Http",
       "Vmess",   "Vless",       "Trojan",      "Hysteria",     "WireGuard", "Tuic"},
      0, "Unknown", {-1, 20});
  expectTexts<RuleType>(
      {"Domain",      "DomainSuffix", "DomainKeyword", "GeoSite", "GeoIP",   "IPCIDR",      "SrcIPCIDR", "IPSuffix",
       "SrcIPSuffix", "SrcPort",      "DstPort",       "InPort",  "Process", "ProcessPath", "RuleSet",   "Network",
       "Uid",         "InType",       "SubRules",      "Match",   "AND",     "OR",          "NOT"},
      0, "Unknown", {-1, 23});
  expectTexts<DNSMode>({"normal", "fake-ip", "redir-host", "hosts"}, 0, "unknown", {-1, 4, 9});
  // The fallback equals the text of value 0, so an out-of-range preference reads like dual stack.
  expectTexts<DNSPrefer>({"dual", "ipv4", "ipv6", "ipv4-prefer", "ipv6-prefer"}, 0, "dual", {-1, 5, 9});
  expectTexts<TUNStack>({"gVisor", "System", "LWIP"}, 0, "unknown", {-1, 3});
  expectTexts<provider::ProviderType>({"Proxy", "Rule"}, 0, "Unknown", {-1, 2});
  expectTexts<provider::VehicleType>({"File", "HTTP", "Compatible"}, 0, "Unknown", {-1, 3});
  expectTexts<provider::RuleType>({"Domain", "IPCIDR", "Classical"}, 0, "Unknown", {-1, 3});
  expectTexts<sniffer::Type>({"TLS", "HTTP"}, 0, "Unknown", {-1, 2});
}

TEST(Enums, NumberingIsTheContract) {
  EXPECT_EQ(Type(Type::SOCKS5).Int(), 6);
  EXPECT_EQ(Type(Type::INNER).Int(), 14);
  EXPECT_EQ(AdapterType(AdapterType::Tuic).Int(), 19);
  EXPECT_EQ(RuleType(RuleType::NOT).Int(), 22);
  EXPECT_EQ(DNSMode(DNSMode::Hosts).Int(), 3);
  EXPECT_EQ(DNSPrefer(DNSPrefer::IPv6Prefer).Int(), 4);
  EXPECT_EQ(TUNStack(TUNStack::LWIP).Int(), 2);
  // Zero is no named Type, since the enumerators start at 3; a record whose inbound was not set
  // therefore prints "Unknown".
  Type zero;
  EXPECT_EQ(zero.Int(), 0) << "a fresh value is zero, as in a fresh record";
}

TEST(Enums, FormatterPrintsTheText) {
  EXPECT_EQ(Sprintf("[%s] %s", NetWork(NetWork::UDP), Type(Type::SOCKS5)), "[udp] Socks5");
  EXPECT_EQ(Sprintf("%s %s %v", NetWork::UDP, AdapterType::URLTest, DNSMode::Hosts), "udp URLTest hosts")
      << "bare enumerators print their text too";
  EXPECT_EQ(Sprintf("%s|%s", sniffer::Type::TLS, provider::VehicleType::HTTP), "TLS|HTTP");
}

TEST(Enums, JSONFormIsTheDisplayText) {
  struct Case {
    boost::json::value got;
    std::string want;
  };
  // The rows built from 7 and 0 show that a number without a name serialises as the fallback text,
  // neither as a number nor as a failure. The last row goes through value_from, so the generic
  // conversion is covered as well as the member call.
  std::vector<Case> cases = {
      {NetWork(NetWork::TCP).MarshalJSON(), R"("tcp")"},
      {NetWork(7).MarshalJSON(), R"("all")"},
      {Type(Type::SHADOWSOCKS).MarshalJSON(), R"("ShadowSocks")"},
      {Type(0).MarshalJSON(), R"("Unknown")"},
      {DNSMode(DNSMode::Hosts).MarshalJSON(), R"("hosts")"},
      {DNSMode(DNSMode::FakeIP).MarshalJSON(), R"("fake-ip")"},
      {TUNStack(TUNStack::Gvisor).MarshalJSON(), R"("gVisor")"},
      {boost::json::value_from(TUNStack(TUNStack::System)), R"("System")"},
  };
  for (const auto& c : cases) EXPECT_EQ(boost::json::serialize(c.got), c.want);
}

TEST(Enums, YAMLFormIsTheDisplayText) {
  EXPECT_EQ(DNSMode(DNSMode::Mapping).MarshalYAML().as<std::string>(), "redir-host");
  EXPECT_EQ(TUNStack(TUNStack::LWIP).MarshalYAML().as<std::string>(), "LWIP");
}

// A reading: the input, and the value or the failure text.
struct Reading {
  std::string input;
  int want;  // when err is empty
  std::string err;
};

TEST(Enums, ReadingDNSMode) {
  std::vector<Reading> cases = {
      {"normal", 0, ""},
      {"fake-ip", 1, ""},
      {"redir-host", 2, ""},
      {"hosts", 0, "invalid mode"},
      {"Fake-IP", 0, "invalid mode"},
      {"FAKE-IP", 0, "invalid mode"},
      {"", 0, "invalid mode"},
  };
  for (const auto& c : cases) {
    DNSMode fromYAML, fromJSON;
    // The quotes matter for the empty input: "" in quotes is an empty YAML string, whereas loading
    // nothing at all would give a null node, a case tested separately below.
    auto y = fromYAML.UnmarshalYAML(YAML::Load("\"" + c.input + "\""));
    auto j = fromJSON.UnmarshalJSON(boost::json::string(c.input));
    if (c.err.empty()) {
      // ASSERT leaves the test function on failure, so the value checks below run only after both
      // readings have succeeded.
      ASSERT_TRUE(y && j) << c.input;
      EXPECT_EQ(fromYAML.Int(), c.want) << c.input;
      EXPECT_EQ(fromJSON.Int(), c.want) << c.input;
    } else {
      ASSERT_FALSE(y) << c.input;
      ASSERT_FALSE(j) << c.input;
      EXPECT_EQ(y.error().Message(), c.err) << c.input;
      EXPECT_EQ(j.error().Message(), c.err) << c.input;
    }
  }
}

TEST(Enums, ReadingTUNStackIgnoresLetterCase) {
  for (std::string text : {"gvisor", "GVISOR", "gVisor"}) {
    // Starts at LWIP (2) because Gvisor is 0, the default; from a default value, a reading that
    // succeeded without storing anything would go unnoticed.
    TUNStack s(TUNStack::LWIP);
    ASSERT_TRUE(s.UnmarshalYAML(YAML::Load(text))) << text;
    EXPECT_EQ(s, TUNStack::Gvisor) << text;
  }
  TUNStack s;
  ASSERT_TRUE(s.UnmarshalJSON(boost::json::string("SyStEm")));
  EXPECT_EQ(s, TUNStack::System);
  // s still holds System from the reading above, which lets the last check tell an untouched value
  // from one reset to 0.
  auto bad = s.UnmarshalJSON(boost::json::string("mixed"));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), "invalid tun stack");
  EXPECT_EQ(s, TUNStack::System) << "a failed reading leaves the value alone";
}

TEST(Enums, TUNStackRoundTripsThroughJSON) {
  for (int v = 0; v < 3; ++v) {
    auto text = boost::json::serialize(TUNStack(v).MarshalJSON());
    // 9 lies outside the range 0 to 2 under test, so a match can only come from the reading
    // itself.
    TUNStack back(9);
    ASSERT_TRUE(back.UnmarshalJSON(boost::json::parse(text))) << text;
    EXPECT_EQ(back.Int(), v);
  }
  // Ties the parsing table to the display texts: "gVisor" must be listed under "gvisor". Changing
  // a display text without its key fails here.
  for (const auto& [key, value] : tunStackNames) {
    EXPECT_EQ(key, common::utils::ToLowerASCII(value.String())) << "keys are the lower-cased texts";
  }
}

TEST(Enums, NonTextValuesWhenReading) {
  // From YAML a mapping is the reader's own error; from JSON it is ignored and reads as "".
  DNSMode m;
  auto y = m.UnmarshalYAML(YAML::Load("{a: 1}"));
  ASSERT_FALSE(y);
  EXPECT_NE(y.error().Message(), "invalid mode");
  EXPECT_NE(y.error().Message().find("bad conversion"), std::string::npos) << y.error().Message();
  auto j = m.UnmarshalJSON(boost::json::parse(R"({"a":1})"));
  ASSERT_FALSE(j);
  EXPECT_EQ(j.error().Message(), "invalid mode");

  TUNStack s;
  // A list holding a valid name is still not text; the reader does not unpack the single element.
  auto ys = s.UnmarshalYAML(YAML::Load("[gvisor]"));
  ASSERT_FALSE(ys);
  EXPECT_NE(ys.error().Message(), "invalid tun stack");
  // A JSON number gives the same error as an unrecognised name, since only strings carry text
  // here.
  auto js = s.UnmarshalJSON(boost::json::value(3));
  ASSERT_FALSE(js);
  EXPECT_EQ(js.error().Message(), "invalid tun stack");

  // A YAML null carries no text.
  auto n = m.UnmarshalYAML(YAML::Load("~"));
  ASSERT_FALSE(n);
  EXPECT_EQ(n.error().Message(), "invalid mode");
}

TEST(Enums, ParseTypeReadsTheUpperCaseNames) {
  std::vector<std::pair<std::string, int>> names = {
      {"HTTP", 3},  {"HTTPS", 4},   {"SOCKS4", 5},  {"SOCKS5", 6}, {"SHADOWSOCKS", 7}, {"VMESS", 8},
      {"REDIR", 9}, {"TPROXY", 10}, {"TUNNEL", 11}, {"TUN", 12},   {"TUIC", 13},       {"INNER", 14},
  };
  for (const auto& [name, value] : names) {
    auto t = ParseType(name);
    ASSERT_TRUE(t) << name;
    EXPECT_EQ(t->Int(), value) << name;
  }
  // "Socks5" is the display text of value 6 and is still refused: String() output cannot in
  // general be fed back to ParseType.
  for (std::string bad : {"socks5", "Socks5", "SOCKS", "", "UNKNOWN"}) {
    auto t = ParseType(bad);
    ASSERT_FALSE(t) << bad;
    // The rejected name is echoed unchanged, so for the empty name the message ends right after
    // the colon and space.
    EXPECT_EQ(t.error().Message(), "unknown type: " + bad);
  }
}

TEST(Enums, NewDNSPreferIsExactAndNeverFails) {
  // Wrong case or a trailing space gives 0 rather than an error: "IPv4" becomes dual stack, not
  // IPv4-only, and "ipv4 " is not trimmed.
  std::vector<std::pair<std::string, int>> cases = {
      {"dual", 0}, {"ipv4", 1}, {"ipv6", 2}, {"ipv4-prefer", 3}, {"ipv6-prefer", 4},
      {"IPv4", 0}, {"IPV6", 0}, {"", 0},     {"ipv4 ", 0},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(NewDNSPrefer(text).Int(), want) << text;
}

TEST(Enums, HTTPVersionTexts) {
  // The constants are string_view and HTTPVersion is std::string, which has no implicit conversion
  // from a view, so each element is constructed explicitly.
  std::vector<HTTPVersion> doh{HTTPVersion(HTTPVersion11), HTTPVersion(HTTPVersion2)};
  EXPECT_EQ(doh[0], "http/1.1");
  EXPECT_EQ(doh[1], "h2");
  EXPECT_EQ(HTTPVersion3, "h3");
}

}  // namespace
}  // namespace core::constant
