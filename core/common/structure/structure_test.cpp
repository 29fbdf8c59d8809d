/*
 * Decodes short YAML mappings into sample records and compares the resulting members and the full
 * error text. Each record has a STRUCTURE_FIELDS list that ties keys to members, and the decoder
 * walks that list rather than the document. Most tests go through decode(), which puts the
 * required name in front, runs a new decoder and returns the record together with the message;
 * tests that need a preset or a second pass call NewDecoder themselves. Messages are compared
 * whole, so a change of wording, path or separator in the decoder shows up here.
 */
#include "core/common/structure/structure.hpp"

#include <gtest/gtest.h>

#include "core/common/value/yaml.hpp"

namespace core::common::structure {
namespace {

using value::Value;

struct Basic {
  bool TFO = false;
  std::string Interface;
  int32_t RoutingMark = 0;
};
// In a tag, the text before the comma is the key and the rest are flags. With omitempty a
// top-level key may be absent; without it the key is required.
STRUCTURE_FIELDS(Basic, Field("tfo,omitempty", &Basic::TFO), Field("interface-name,omitempty", &Basic::Interface),
                 Field("routing-mark,omitempty", &Basic::RoutingMark));

struct Health {
  bool Enable = false;
  std::string URL;
  int Interval = 0;
  // Starts as true so that a test can tell a preset left alone from a member that was reset to
  // false.
  bool Lazy = true;
};
// No omitempty here, yet partial health-check mappings decode: keys are required only in the
// record passed to Decode, not in nested ones.
STRUCTURE_FIELDS(Health, Field("enable", &Health::Enable), Field("url", &Health::URL),
                 Field("interval", &Health::Interval), Field("lazy", &Health::Lazy));

struct User {
  std::string Name;
  int AlterID = 0;
};
STRUCTURE_FIELDS(User, Field("name", &User::Name), Field("alterId", &User::AlterID));

struct Sample {
  Basic Base;
  std::string Name;
  uint16_t Port = 0;
  bool SkipCertVerify = false;
  bool DisableUDP = false;
  std::string Inet4Address;
  int8_t Small = 0;
  double Ratio = 0;
  float Ratio32 = 0;
  std::string Text;
  // Listen and Headers start with contents because the two kinds differ: a list in the source
  // replaces the preset, a map adds to it.
  std::vector<std::string> Listen{"0.0.0.0:53"};
  std::vector<uint8_t> Reserved;
  std::map<std::string, std::string> Headers{{"Preset", "kept"}};
  value::Mapping PluginOpts;
  Health HealthCheck;
  std::vector<User> Users;
  std::optional<int> Version;
  Value Raw;
};
// The order of this list matters. Fields are decoded in it, so it decides which members are
// already written when one fails, and in which order joined faults appear. Moving text before
// small would break StopsAtTheFirstFailingTopLevelField.
STRUCTURE_FIELDS(Sample, Embed(&Sample::Base), Field("name", &Sample::Name), Field("port,omitempty", &Sample::Port),
                 Field("skip-cert-verify,omitempty", &Sample::SkipCertVerify),
                 Field("disable-udp,omitempty", &Sample::DisableUDP),
                 Field("inet4_address,omitempty", &Sample::Inet4Address), Field("small,omitempty", &Sample::Small),
                 Field("ratio,omitempty", &Sample::Ratio), Field("ratio32,omitempty", &Sample::Ratio32),
                 Field("text,omitempty", &Sample::Text), Field("listen,omitempty", &Sample::Listen),
                 Field("reserved,omitempty", &Sample::Reserved), Field("headers,omitempty", &Sample::Headers),
                 Field("plugin-opts,omitempty", &Sample::PluginOpts),
                 Field("health-check,omitempty", &Sample::HealthCheck), Field("users,omitempty", &Sample::Users),
                 Field("version,omitempty", &Sample::Version), Field("raw,omitempty", &Sample::Raw));

// Text that isn't a mapping records a test failure and yields an empty mapping, so the caller
// carries on without reading a missing value.
value::Mapping yaml(const std::string& text) {
  auto v = value::FromYamlText(text);
  EXPECT_TRUE(v && v->IsMapping()) << text;
  return v && v->IsMapping() ? v->AsMapping() : value::Mapping{};
}

// Decodes `text` (with "name: n" prepended) into a fresh Sample with the given decoder.
struct Outcome {
  Sample s;
  std::string err;
};
// An empty err means success. After a failure the record is still returned, holding whatever was
// written before the fault.
Outcome decode(const std::string& text, DecoderOption opt = ProxyOption()) {
  Outcome o;
  auto st = NewDecoder(opt).Decode(yaml("name: n\n" + text), &o.s);
  if (!st) o.err = st.error().Message();
  return o;
}

TEST(Decoder, MatchesKeysExactlyThenLoosely) {
  // The last key starts with the two UTF-8 bytes of U+017F, which Unicode case folding maps to s;
  // lowercasing ASCII letters alone would not match it. The hex escape ends by itself because k is
  // no hex digit.
  for (const char* key : {"skip-cert-verify", "skip_cert_verify", "Skip-Cert-Verify", "SKIP_CERT_VERIFY",
                          "SKIP-CERT-VERIFY", "\xc5\xbfkip-cert-verify" /* long s */}) {
    auto o = decode(std::string(key) + ": true\n");
    EXPECT_EQ(o.err, "") << key;
    EXPECT_TRUE(o.s.SkipCertVerify) << key;
  }
  // Without a rewriter "_" is not "-", but letter case still does not matter.
  EXPECT_TRUE(decode("disable-udp: true\n", GroupOption()).s.DisableUDP);
  EXPECT_TRUE(decode("Disable-UDP: true\n", GroupOption()).s.DisableUDP);
  EXPECT_FALSE(decode("disable_udp: true\n", GroupOption()).s.DisableUDP);
  // A tag with "_" is found under both spellings.
  EXPECT_EQ(decode("inet4_address: 10.0.0.1\n", InboundOption()).s.Inet4Address, "10.0.0.1");
  EXPECT_EQ(decode("inet4-address: 10.0.0.1\n", InboundOption()).s.Inet4Address, "10.0.0.1");
  // Among keys that differ only in case, the first in document order wins; an exact key wins over all.
  EXPECT_FALSE(decode("SKIP-CERT-VERIFY: false\nSkip-Cert-Verify: true\n").s.SkipCertVerify);
  EXPECT_TRUE(decode("SKIP-CERT-VERIFY: false\nskip-cert-verify: true\n").s.SkipCertVerify);
  // Unknown keys are ignored.
  EXPECT_EQ(decode("unknown: 1\n").err, "");
}

TEST(Decoder, RequiresTopLevelKeysWithoutOmitempty) {
  Sample s;
  s.Port = 7;
  auto dec = NewDecoder(ProxyOption());
  auto st = dec.Decode(yaml("port: 1\n"), &s);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "key 'name' missing");
  // For a required key, null counts as absent and gives the same message.
  st = dec.Decode(yaml("name:\nport: 1\n"), &s);  // present but null
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "key 'name' missing");
  // Optional keys that are absent or null keep the caller's preset.
  s = Sample{};
  s.Port = 7;
  ASSERT_TRUE(dec.Decode(yaml("name: x\nport:\n"), &s));
  EXPECT_EQ(s.Port, 7);
  EXPECT_EQ(s.Listen, std::vector<std::string>{"0.0.0.0:53"});
  EXPECT_EQ(dec.Decode(yaml("name: x\n"), static_cast<Sample*>(nullptr)).error().Message(),
            "decode must recive a ptr struct");
}

// One table row: the text given to decode() and the message it must leave.
struct Wanted {
  std::string yaml;
  std::string err;  // empty: decodes
};

TEST(Decoder, ConvertsScalarsByWeakTyping) {
  EXPECT_EQ(decode("port: '443'\n").s.Port, 443);
  // The prefix selects the base: 0x1bb is 256 + 176 + 11 = 443.
  EXPECT_EQ(decode("port: '0x1bb'\n").s.Port, 443);
  // The fraction is cut off, not rounded, otherwise this would be 444.
  EXPECT_EQ(decode("port: 443.9\n").s.Port, 443);
  EXPECT_TRUE(decode("skip-cert-verify: 1\n").s.SkipCertVerify);
  EXPECT_EQ(decode("text: 123\n").s.Text, "123");
  // Floats turn into text in exponent form with the shortest digits and at least two exponent
  // digits, so 0.25 becomes 2.5E-01.
  EXPECT_EQ(decode("text: 1.5\n").s.Text, "1.5E+00");
  EXPECT_EQ(decode("text: 0.25\n").s.Text, "2.5E-01");
  EXPECT_EQ(decode("ratio: '2.5'\n").s.Ratio, 2.5);
  EXPECT_EQ(decode("ratio: 3\n").s.Ratio, 3.0);
  EXPECT_EQ(decode("routing-mark: '-5'\n").s.Base.RoutingMark, -5);
  // Weak typing has limits. A leading zero is not skipped as padding, so '08080' fails; a bool
  // takes the integer 1 but neither the text 'true' nor the float 1.0. The parse message says
  // "int" even for the float field ratio.
  const Wanted failures[] = {
      {"port: '08080'\n", "cannot parse 'port' as int: parsing \"08080\": invalid syntax"},
      {"port: 'x'\n", "cannot parse 'port' as int: parsing \"x\": invalid syntax"},
      {"ratio: 'x'\n", "cannot parse 'ratio' as int: parsing \"x\": invalid syntax"},
      {"skip-cert-verify: 'true'\n", "'skip-cert-verify' expected type 'bool', got unconvertible type 'string'"},
      {"skip-cert-verify: 1.0\n", "'skip-cert-verify' expected type 'bool', got unconvertible type 'float'"},
      {"port: true\n", "'port' expected type 'uint16', got unconvertible type 'bool'"},
      {"text: true\n", "'text' expected type 'string', got unconvertible type 'bool'"},
      {"text: [a]\n", "'text' expected type 'string', got unconvertible type 'list'"},
  };
  for (const auto& w : failures) EXPECT_EQ(decode(w.yaml).err, w.err) << w.yaml;
}

TEST(Decoder, NumbersOutOfTheFieldRangeFail) {
  // Values that a plain cast would wrap must fail instead: 65979 is 65536 + 443 and would turn
  // into port 443, 300 would become 44 in an int8_t, and 18446744073709551615 would become -1 in
  // an int32_t. The limits 65535 and -128 still decode, and 1e39 lies beyond the largest float,
  // about 3.4e38.
  const Wanted cases[] = {
      {"port: 65535\n", ""},
      {"port: 65979\n", "cannot parse 'port' as int: parsing \"65979\": value out of range"},
      {"port: '65979'\n", "cannot parse 'port' as int: parsing \"65979\": value out of range"},
      {"port: -1\n", "cannot parse 'port' as int: parsing \"-1\": value out of range"},
      {"port: 1e10\n", "cannot parse 'port' as int: parsing \"1e+10\": value out of range"},
      {"port: .nan\n", "cannot parse 'port' as int: parsing \".nan\": value out of range"},
      {"small: 300\n", "cannot parse 'small' as int: parsing \"300\": value out of range"},
      {"small: -128\n", ""},
      {"ratio32: 1e39\n", "cannot parse 'ratio32' as int: parsing \"1e+39\": value out of range"},
      {"routing-mark: 18446744073709551615\n",
       "cannot parse 'Basic.routing-mark' as int: parsing \"18446744073709551615\": value out of range"},
  };
  for (const auto& w : cases) {
    auto o = decode(w.yaml);
    EXPECT_EQ(o.err, w.err) << w.yaml;
  }
}

TEST(Decoder, ListsInTheSourceReplaceThePreset) {
  // An empty list is a value, unlike null, so it clears the preset.
  EXPECT_EQ(decode("listen: []\n").s.Listen, std::vector<std::string>{});
  EXPECT_EQ(decode("listen: [a, b]\n").s.Listen, (std::vector<std::string>{"a", "b"}));
  // A null element turns into an empty string and keeps its place, so later indexes don't shift.
  EXPECT_EQ(decode("listen: [1, ~, b]\n").s.Listen, (std::vector<std::string>{"1", "", "b"}));
  EXPECT_EQ(decode("listen: a\n").err, "'listen' is not a slice");
  EXPECT_EQ(decode("listen: [a, [b]]\n").err, "'listen[1]' expected type 'string', got unconvertible type 'list'");
  // Bytes read padded standard base64 or a list of numbers.
  EXPECT_EQ(decode("reserved: AQID\n").s.Reserved, (std::vector<uint8_t>{1, 2, 3}));
  // The doubled backslashes leave \r\n for YAML to unescape, so the base64 text holds a real line
  // break, which the decoder skips.
  EXPECT_EQ(decode("reserved: \"AQ\\r\\nID\"\n").s.Reserved, (std::vector<uint8_t>{1, 2, 3}));
  EXPECT_EQ(decode("reserved: [1, 2, 255]\n").s.Reserved, (std::vector<uint8_t>{1, 2, 255}));
  // Three characters without the closing = are an incomplete group of four; the position reported
  // is where that group begins.
  EXPECT_EQ(decode("reserved: AQI\n").err,
            "try decode 'reserved' by base64 error: illegal base64 data at input byte 0");
  EXPECT_EQ(decode("reserved: [256]\n").err, "cannot parse 'reserved[0]' as int: parsing \"256\": value out of range");
}

TEST(Decoder, MapsAddToThePresetAndJoinTheirFaults) {
  auto o = decode("headers: {Host: a.example, X-Count: 2}\n");
  EXPECT_EQ(o.err, "");
  EXPECT_EQ(o.s.Headers,
            (std::map<std::string, std::string>{{"Preset", "kept"}, {"Host", "a.example"}, {"X-Count", "2"}}));
  EXPECT_EQ(decode("headers: a\n").err, "'headers' expected a map, got 'string'");
  // A null map value is a fault, unlike a null list element. Decoding goes on past a bad entry,
  // and the messages are joined by a comma without a space.
  EXPECT_EQ(decode("headers: {a: ~, b: [x], c: ok}\n").err,
            "filed headers[a] invalid,'headers[b]' expected type 'string', got unconvertible type 'list'");
  // Any-value mappings keep their values' own kinds.
  o = decode("plugin-opts: {mode: tls, mux: 'true', port: 8, hosts: [a]}\n");
  EXPECT_EQ(o.err, "");
  // The quoted 'true' stays text and 8 stays an integer, since no target type asks for a
  // conversion.
  EXPECT_EQ(Value(o.s.PluginOpts),
            Value(value::Mapping{{"mode", "tls"}, {"mux", "true"}, {"port", 8}, {"hosts", value::Sequence{"a"}}}));
  EXPECT_EQ(decode("plugin-opts: {mode: }\n").err, "filed plugin-opts[mode] invalid");
  EXPECT_EQ(decode("raw: [1, {a: b}]\n").s.Raw, Value(value::Sequence{1, value::Mapping{{"a", "b"}}}));
}

TEST(Decoder, NestedRecordsNeedNoKeysAndJoinTheirFaults) {
  auto o = decode("health-check: {enable: true}\n");
  EXPECT_EQ(o.err, "");
  EXPECT_TRUE(o.s.HealthCheck.Enable);
  EXPECT_TRUE(o.s.HealthCheck.Lazy);  // preset kept
  // The key matches url despite its case, and the null interval is skipped without a fault.
  o = decode("health-check: {URL: http://a, interval: ~}\n");
  EXPECT_EQ(o.s.HealthCheck.URL, "http://a");
  // Both faults are reported, each with the path from the top-level key, where a top-level fault
  // would have ended the decoding.
  EXPECT_EQ(decode("health-check: {interval: x, lazy: 'no'}\n").err,
            "cannot parse 'health-check.interval' as int: parsing \"x\": invalid syntax,"
            "'health-check.lazy' expected type 'bool', got unconvertible type 'string'");
  EXPECT_EQ(decode("health-check: 5\n").err, "'health-check' expected a map, got 'int'");
  EXPECT_EQ(decode("users: [{name: a, alterId: x}]\n").err,
            "cannot parse 'users[0].alterId' as int: parsing \"x\": invalid syntax");
  // Loose key matching and number prefixes work inside list elements too: alterid finds alterId,
  // and 0x10 is 16.
  o = decode("users: [{name: a}, {NAME: b, alterid: '0x10'}]\n");
  ASSERT_EQ(o.s.Users.size(), 2u);
  EXPECT_EQ(o.s.Users[1].Name, "b");
  EXPECT_EQ(o.s.Users[1].AlterID, 16);
}

TEST(Decoder, EmbeddedRecordsReadTheSameMapping) {
  auto o = decode("tfo: true\nInterface_Name: eth0\nrouting-mark: '0x10'\n");
  EXPECT_EQ(o.err, "");
  EXPECT_TRUE(o.s.Base.TFO);
  EXPECT_EQ(o.s.Base.Interface, "eth0");
  EXPECT_EQ(o.s.Base.RoutingMark, 16);
  // The document has routing-mark first, but the faults follow the field list of Basic. Their
  // paths start with the type name Basic, not with the member name Base.
  EXPECT_EQ(decode("routing-mark: x\ntfo: 2x\n").err,
            "'Basic.tfo' expected type 'bool', got unconvertible type 'string',"
            "cannot parse 'Basic.routing-mark' as int: parsing \"x\": invalid syntax");
}

TEST(Decoder, StopsAtTheFirstFailingTopLevelField) {
  Sample s;
  s.Text = "preset";
  // 999 doesn't fit an int8_t. Nothing is rolled back, so a record from a failed decode may be
  // partly filled.
  auto st = NewDecoder(ProxyOption()).Decode(yaml("name: n\nport: 1\nsmall: 999\ntext: new\n"), &s);
  ASSERT_FALSE(st);
  EXPECT_EQ(s.Port, 1);         // written before the fault
  EXPECT_EQ(s.Text, "preset");  // after it: untouched
}

TEST(Decoder, OptionalFieldsAreSetOnlyWhenPresent) {
  EXPECT_FALSE(decode("").s.Version.has_value());
  // Weak typing reaches through the optional: the text '3' is stored as the number 3.
  EXPECT_EQ(decode("version: '3'\n").s.Version, 3);
}

TEST(Decoder, WithoutWeakTypingOnlyExactKindsConvert) {
  // The false switches weak typing off; keys are still matched with underscores read as hyphens.
  DecoderOption strict{"proxy", false, &UnderscoreToHyphen()};
  EXPECT_EQ(decode("port: '443'\n", strict).err, "'port' expected type 'uint16', got unconvertible type 'string'");
  // A plain YAML integer is of kind int, which an unsigned field refuses here while the signed
  // int8_t below accepts 5.
  EXPECT_EQ(decode("port: 443\n", strict).err, "'port' expected type 'uint16', got unconvertible type 'int'");
  EXPECT_EQ(decode("small: 5\n", strict).s.Small, 5);
  EXPECT_EQ(decode("ratio: 3\n", strict).err, "'ratio' expected type 'float64', got unconvertible type 'int'");
  EXPECT_EQ(decode("skip-cert-verify: 1\n", strict).err,
            "'skip-cert-verify' expected type 'bool', got unconvertible type 'int'");
  // Under weak typing the same null would become an empty string.
  EXPECT_EQ(decode("listen: [a, ~]\n", strict).err, "'listen[1]' can not be null");
}

struct Inner {
  std::string A;
  Basic Squashed;
};
STRUCTURE_FIELDS(Inner, Field("a", &Inner::A), Field(",squash", &Inner::Squashed));
// Squash on a number instead of a record, to provoke the error for an unsupported type.
struct BadInner {
  std::string A;
  int B = 0;
};
STRUCTURE_FIELDS(BadInner, Field("a", &BadInner::A), Field("b,squash", &BadInner::B));
// Wraps both records so that squash is exercised below the top level; omitempty lets each document
// give just one of them.
struct Outer {
  Inner In;
  BadInner Bad;
};
STRUCTURE_FIELDS(Outer, Field("in,omitempty", &Outer::In), Field("bad,omitempty", &Outer::Bad));

TEST(Decoder, SquashedRecordsReadTheirParentsMapping) {
  Outer out;
  auto dec = NewDecoder(ProviderOption());
  // The failure shows that routing-mark inside in reaches the squashed Basic, because an unknown
  // key would have been ignored.
  ASSERT_TRUE(dec.Decode(yaml("in: {a: x, tfo: true, routing-mark: x}\n"), &out).error().Message().size());
  auto st = dec.Decode(yaml("in: {a: x, tfo: true}\n"), &out);
  ASSERT_TRUE(st) << st.error().Message();
  EXPECT_EQ(out.In.A, "x");
  EXPECT_TRUE(out.In.Squashed.TFO);
  EXPECT_EQ(dec.Decode(yaml("bad: {a: x}\n"), &out).error().Message(), "b: unsupported type for squash: int32");
}

}  // namespace
}  // namespace core::common::structure
