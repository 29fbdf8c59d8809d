/*
 * Checks the ordered mapping, its hashing, the YAML reader and writer, and the number parsers
 * against fixed expectations. Text that must be accepted goes through parse() or FromYamlText, and
 * at() picks out single entries; text that must be refused goes to FromYamlText directly, and its
 * error message is compared, often word for word, so rewording a message breaks tests here. Round
 * trips write a value as text or as a node and read it back. Some tests also set ceilings on time
 * and memory, starting the clock or the peak counter just before the work they bound. The tests
 * hand nothing on to one another.
 */
#include "core/common/value/value.hpp"

#include <chrono>
#include <cmath>

#include <gtest/gtest.h>

#include "core/common/value/hash.hpp"
#include "core/common/value/number.hpp"
#include "core/common/value/yaml.hpp"
#include "testing/peak_memory.hpp"

namespace core::common::value {
namespace {

// Records a failure without stopping the test: the caller then carries on with a null Value, and
// its own checks fail as well. Suits only text that has to be accepted.
Value parse(const std::string& text) {
  auto v = FromYamlText(text);
  EXPECT_TRUE(v) << text << ": " << (v ? "" : v.error().Message());
  return v ? *v : Value();
}

// The result refers into doc, so doc must outlive it. An absent key yields a shared null, which a
// caller cannot tell from a key whose value is null.
const Value& at(const Value& doc, std::string_view key) {
  static const Value missing;
  const Value* v = doc.AsMapping().Find(key);
  return v ? *v : missing;
}

TEST(Yaml, PlainScalarsFollowTheCoreSchema) {
  // The rows sit on the borders between kinds. "0x" has no digits after its prefix, so neither the
  // integer nor the float form fits and it stays text. 18446744073709551615 is the last value that
  // fits 64 bits; the larger decimal becomes a float, while the 18-digit hexadecimal, 72 bits
  // wide, stays text.
  struct Case {
    std::string text;
    Value want;
  } cases[] = {
      {"true", true},
      {"True", true},
      {"TRUE", true},
      {"false", false},
      {"tRUE", "tRUE"},
      {"yes", "yes"},
      {"on", "on"},
      {"~", nullptr},
      {"null", nullptr},
      {"Null", nullptr},
      {"NULL", nullptr},
      {"nUll", "nUll"},
      {"", nullptr},
      {"443", 443},
      {"-443", -443},
      {"+443", 443},
      {"08080", 8080},
      {"0x1bb", 443},
      {"0o17", 15},
      {"-0x10", -16},
      {"0x", "0x"},
      {"0b101", "0b101"},
      {"1_000", "1_000"},
      {"1.5", 1.5},
      {"-.5", -0.5},
      {"1e3", 1000.0},
      {"1.", 1.0},
      {".inf", INFINITY},
      {"-.Inf", -INFINITY},
      {"18446744073709551615", Value(uint64_t{18446744073709551615ull})},
      {"99999999999999999999", 1e20},
      {"0xffffffffffffffffff", "0xffffffffffffffffff"},
      {"1.2.3", "1.2.3"},
      {"127.0.0.1", "127.0.0.1"},
      {"-", "-"},
      {"12:30", "12:30"},
  };
  for (const auto& c : cases) {
    Value got = ResolvePlainScalar(c.text);
    EXPECT_EQ(got, c.want) << "'" << c.text << "' read as " << KindName(got.kind()) << " " << got.Text();
  }
  // NaN does not compare equal to itself, so it cannot be a row of the table above.
  EXPECT_TRUE(std::isnan(ResolvePlainScalar(".NaN").AsFloat()));
}

TEST(Yaml, QuotedAndBlockScalarsStayText) {
  // Quotes and the block style skip plain resolution, and a literal block keeps its final line
  // break, hence "12\n". A tag outranks the style: !!str keeps 0x1f as text, and !!int turns the
  // quoted "12" into a number.
  Value doc = parse("a: '443'\nb: \"true\"\nc: |\n  12\nd: !!str 0x1f\ne: !!int \"12\"\nf: 'null'\n");
  EXPECT_EQ(at(doc, "a"), Value("443"));
  EXPECT_EQ(at(doc, "b"), Value("true"));
  EXPECT_EQ(at(doc, "c"), Value("12\n"));
  EXPECT_EQ(at(doc, "d"), Value("0x1f"));
  EXPECT_EQ(at(doc, "e"), Value(12));
  EXPECT_EQ(at(doc, "f"), Value("null"));
  auto bad = FromYamlText("a: !!int twelve\n");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), "yaml: line 1: cannot decode !!int `twelve`");
}

TEST(Yaml, MappingsKeepDocumentOrder) {
  Value doc = parse("zeta: 1\nalpha: 2\nmid: [x, {k: v}]\n");
  std::vector<std::string> keys;
  for (const auto& [k, v] : doc.AsMapping()) keys.push_back(k.AsString());
  EXPECT_EQ(keys, (std::vector<std::string>{"zeta", "alpha", "mid"}));
}

TEST(Mapping, LargeMappingsKeepOrderAndFindEveryKindOfKey) {
  // Built key by key, a mapping of n entries costs O(n): 100,000 keys took many seconds
  // with a search per key. The ceiling is generous; a quadratic build breaks it by far.
  constexpr int kKeys = 100000;
  const auto start = std::chrono::steady_clock::now();
  Mapping m;
  // The number in each key equals its position, which the checks on Entries() below rely on.
  for (int i = 0; i < kKeys; ++i) m.Set("k" + std::to_string(i), i);
  m.Set(Value(7), "int seven");
  m.Set(Value(-0.0), "zero");
  m.Set(Value(Sequence{1, "x"}), "seq");
  m.Set("k5", "replaced");
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
  // The three extra entries are the integer, the zero and the sequence; setting "k5" again adds
  // none.
  ASSERT_EQ(m.size(), static_cast<size_t>(kKeys) + 3);
  EXPECT_EQ(m.Entries()[5].second, Value("replaced"));  // replaced in place
  EXPECT_EQ(m.Entries()[kKeys].first, Value(7));
  EXPECT_EQ(*m.Find("k99999"), Value(99999));
  EXPECT_EQ(m.Find("7"), nullptr);  // text look-ups match text keys only
  EXPECT_EQ(*m.FindKey(Value(7)), Value("int seven"));
  // Keys that compare equal must also hash alike. A hash over the raw bits would tell the two
  // zeros apart by their sign bit and the look-up could miss.
  EXPECT_EQ(*m.FindKey(Value(0.0)), Value("zero"));  // 0.0 == -0.0
  EXPECT_EQ(*m.FindKey(Value(Sequence{1, "x"})), Value("seq"));
  EXPECT_EQ(m.FindKey(Value(Sequence{1, "y"})), nullptr);
  // Erasing (O(n) each) keeps the rest findable and in order.
  for (int i = 0; i < 10; i += 2) ASSERT_TRUE(m.Erase("k" + std::to_string(i))) << i;
  EXPECT_FALSE(m.Erase("k0"));
  EXPECT_EQ(m.Find("k4"), nullptr);
  EXPECT_EQ(*m.Find("k3"), Value(3));
  // With k0, k2, k4, k6 and k8 gone, k1 moves up to the front.
  EXPECT_EQ(m.Entries()[0].first, Value("k1"));
  Mapping small{{"a", 1}, {"b", 2}, {"c", 3}};
  EXPECT_TRUE(small.Erase("b"));
  EXPECT_EQ(small, (Mapping{{"a", 1}, {"c", 3}}));
  Mapping copy = m;
  EXPECT_EQ(copy, m);
  // A look-up near the end of the copy shows that it can be searched by itself, beyond holding the
  // same entries.
  EXPECT_EQ(*copy.Find("k99999"), Value(99999));
}

TEST(Mapping, KeysThatShareLowBitsStillBuildInLinearTime) {
  // Integers a power of two apart agree in every low bit: under an unkeyed identity hash
  // each would land in one slot and the build would be quadratic.
  const auto start = std::chrono::steady_clock::now();
  Mapping m;
  // The shift leaves 24 zero bits at the bottom of each key, more than the 17 bits needed to
  // number 100,000 slots. The counter is 64 bits wide because 99999 << 24 is about 1.7e12, too
  // large for 32 bits.
  for (int64_t i = 0; i < 100000; ++i) m.Set(Value(i << 24), i);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
  EXPECT_EQ(*m.FindKey(Value(int64_t{99999} << 24)), Value(99999));
}

TEST(Hash, SipHashMatchesTheReferenceVector) {
  // The reference SipHash-2-4 vector: key 00..0f, message 00..0e.
  std::string msg;
  for (int i = 0; i < 15; ++i) msg.push_back(static_cast<char>(i));
  // The 16 key bytes are passed as two little-endian words, so bytes 00 to 07 become
  // 0x0706050403020100. The last two arguments are the round counts, 2 and 4.
  EXPECT_EQ(SipHash(0x0706050403020100ull, 0x0f0e0d0c0b0a0908ull, msg, 2, 4), 0xa129ca6149be45e5ull);
  // Only equality and difference are checked, not a fixed number, so the test does not depend on
  // which key is in use.
  EXPECT_EQ(KeyedHash("proxies"), KeyedHash("proxies"));
  EXPECT_NE(KeyedHash("proxies"), KeyedHash("proxiez"));
}

TEST(Yaml, AMappingWithManyKeysReadsInLinearTime) {
  std::string text;
  for (int i = 0; i < 50000; ++i) text += "key" + std::to_string(i) + ": " + std::to_string(i) + "\n";
  // The clock starts after the text is built, so the limit covers reading alone.
  const auto start = std::chrono::steady_clock::now();
  Value doc = parse(text);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
  ASSERT_EQ(doc.AsMapping().size(), 50000u);
  EXPECT_EQ(at(doc, "key49999"), Value(49999));
  auto dup = FromYamlText(text + "key123: again\n");
  ASSERT_FALSE(dup);
  EXPECT_EQ(dup.error().Message(), "yaml: line 50001: mapping key \"key123\" already defined at line 124");
}

TEST(Yaml, DuplicateKeysAreRejected) {
  struct Case {
    std::string text;
    std::string err;  // empty: accepted
  } cases[] = {
      {"a: 1\nb: 2\na: 3\n", "yaml: line 3: mapping key \"a\" already defined at line 1"},
      {"x:\n  a: 1\n  'a': 2\n", "yaml: line 3: mapping key \"a\" already defined at line 2"},
      {"1: a\n\"1\": b\n", ""},  // an integer key and a text key differ
      {"a: 1\nA: 2\n", ""},
  };
  // Plain a and quoted 'a' both resolve to the text "a" and therefore collide, whereas plain 1
  // resolves to an integer and "1" stays text.
  for (const auto& c : cases) {
    auto got = FromYamlText(c.text);
    if (c.err.empty()) {
      EXPECT_TRUE(got) << c.text;
    } else {
      ASSERT_FALSE(got) << c.text;
      EXPECT_EQ(got.error().Message(), c.err);
    }
  }
}

TEST(Yaml, MergeKeysAddWhatIsNotWrittenOut) {
  // Merges are resolved when the mapping closes, so port: 2 wins although it is written after the
  // "<<". One entry precedes the merge: name comes first, then type and udp from b, tfo from m,
  // and port last.
  Value doc = parse(
      "base: &b {type: ss, port: 1, udp: true}\n"
      "more: &m {tfo: true}\n"
      "p:\n  name: a\n  <<: [*b, *m]\n  port: 2\n");
  EXPECT_EQ(at(doc, "p"), Value(Mapping{{"name", "a"}, {"type", "ss"}, {"udp", true}, {"tfo", true}, {"port", 2}}));
  auto bad = FromYamlText("p:\n  <<: 3\n");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), "yaml: line 2: map merge requires map or sequence of maps as the value");
}

TEST(Yaml, ExcessiveAliasingIsRefused) {
  // Aliases may add at most 4 MiB + 4 times the text in tree bytes. Each document below
  // expands to gigabytes: nested lists, a long scalar referenced many times, anchors nested
  // in anchors (each copy kept for later aliases counts too).
  std::string laughs = "a0: &a0 [x, x, x, x, x, x, x, x, x, x]\n";
  // Each level lists the one below ten times, so a0 holds 10 scalars, a1 stands for 100 and a8 for
  // a billion.
  for (int i = 1; i < 9; ++i) {
    laughs += "a" + std::to_string(i) + ": &a" + std::to_string(i) + " [";
    for (int k = 0; k < 10; ++k) laughs += std::string(k ? ", " : "") + "*a" + std::to_string(i - 1);
    laughs += "]\n";
  }
  // The text is about 120 kB, which allows some 4.7 MB. Each reference is charged over 100,000
  // bytes, so reading stops before the fiftieth of the 5,000.
  std::string longScalar = "s: &s " + std::string(100000, 'x') + "\nl: [";
  for (int i = 0; i < 5000; ++i) longScalar += "*s, ";
  longScalar += "]\n";
  std::string nestedAnchors;
  // No alias appears here. Each list is charged for its anchored copy as it closes, from the
  // innermost out, and each copy holds the long scalar, so the budget runs out after some fifty
  // lists. 300 levels stay below the nesting limit, which would otherwise refuse the text first.
  for (int i = 0; i < 300; ++i) nestedAnchors += "- &n" + std::to_string(i) + "\n" + std::string(2 * i + 2, ' ');
  nestedAnchors += std::string(100000, 'y') + "\n";
  for (const std::string* text : {&laughs, &longScalar, &nestedAnchors}) {
    testing_support::PeakMemory peak;
    const auto start = std::chrono::steady_clock::now();
    auto got = FromYamlText(*text);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
    if (testing_support::MemoryIsMeasured()) {
      EXPECT_LT(peak.GrowthBytes(), 64 << 20);
    }
    ASSERT_FALSE(got) << text->substr(0, 40);
    // Only the start is compared, because the byte count that follows depends on the length of the
    // text.
    EXPECT_TRUE(
        got.error().Message().starts_with("yaml: document contains excessive aliasing: its aliases expand past "))
        << got.error().Message();
  }
  // References within the budget read as copies.
  auto few = FromYamlText("a: &x {k: v}\nb: *x\nc: *x\n");
  ASSERT_TRUE(few);
  EXPECT_EQ(at(*few, "c"), Value(Mapping{{"k", "v"}}));
  // The note alone makes 1,000 merges cost about 1 MB, and the charge per node comes on top; the
  // total has to stay within the allowance.
  std::string many = "base: &b {type: ss, cipher: aes-128-gcm, udp: true, note: " + std::string(1000, 'n') + "}\n";
  for (int i = 0; i < 1000; ++i) many += "p" + std::to_string(i) + ": {name: n" + std::to_string(i) + ", <<: *b}\n";
  auto within = FromYamlText(many);
  ASSERT_TRUE(within) << within.error().Message();
  EXPECT_EQ(at(at(*within, "p999"), "cipher"), Value("aes-128-gcm"));
}

TEST(Yaml, NestingLimitIsNamed) {
  // Flow text is a run of brackets on one line; block text puts one dash on each line, two columns
  // further in than the last, so both reach the same depth.
  auto nested = [](int depth, bool flow) {
    std::string text;
    for (int i = 0; i < depth; ++i) text += flow ? "[" : std::string(static_cast<size_t>(i) * 2, ' ') + "-\n";
    if (flow) text += std::string(static_cast<size_t>(depth), ']');
    return text;
  };
  for (bool flow : {true, false}) {
    EXPECT_TRUE(FromYamlText(nested(kMaxNesting, flow))) << flow;
    auto deep = FromYamlText(nested(kMaxNesting + 1, flow));
    ASSERT_FALSE(deep) << flow;
    // The limit is spelled out here but formatted from kMaxNesting in the message, so changing the
    // constant means changing this text too.
    EXPECT_NE(deep.error().Message().find("nesting deeper than 400 levels"), std::string::npos)
        << deep.error().Message();
  }
  // Far deeper than the parser itself allows: still the named limit, not "bad file".
  auto deeper = FromYamlText(std::string(100000, '['));
  ASSERT_FALSE(deeper);
  EXPECT_NE(deeper.error().Message().find("nesting deeper than 400 levels"), std::string::npos)
      << deeper.error().Message();
}

TEST(Yaml, TextThatIsNotUtf8FailsNamingItsLine) {
  auto got = FromYamlText("a: 1\nb: caf\xe9\n");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Message(), "yaml: line 2: incomplete UTF-8 octet sequence");
  auto fine = FromYamlText("a: caf\xc3\xa9\n");
  ASSERT_TRUE(fine);
  EXPECT_EQ(at(*fine, "a"), Value("caf\xc3\xa9"));
}

TEST(Yaml, LargeDocumentsReadWithinTheirLimits) {
  // A one-line profile of about 10 MB: read from the parser's events, it takes the tree's
  // size and little else (yaml-cpp's node tree took some 75 times the text).
  std::string text = "{proxies: [";
  // An entry takes about 108 bytes, so 10 MiB holds roughly 97,000 of them, comfortably above the
  // 60,000 checked below.
  for (int i = 0; text.size() < (10u << 20); ++i) {
    const std::string n = std::to_string(i);
    text += "{name: node-" + n + ", type: ss, server: 10.0." + std::to_string(i % 250) +
            ".1, port: " + std::to_string(1000 + i % 60000) + ", cipher: aes-128-gcm, password: secret-" + n + "}, ";
  }
  text += "]}";
  {
    testing_support::PeakMemory peak;
    auto doc = FromYamlText(text);
    ASSERT_TRUE(doc) << doc.error().Message();
    EXPECT_GT(at(*doc, "proxies").AsSequence().size(), 60000u);
    if (testing_support::MemoryIsMeasured()) {
      EXPECT_LT(peak.GrowthBytes(), static_cast<int64_t>(12 * text.size()));
    }
  }
  // Past the document limit a text is refused before it is read.
  std::string huge(50u << 20, ' ');
  // Eleven characters replace eleven, so the size stays at 50 MiB, the 52428800 bytes named in the
  // message.
  huge.replace(0, 11, "{proxies: [");
  // Started once the text exists, so the growth measured is that of the refusal alone.
  testing_support::PeakMemory peak;
  auto refused = FromYamlText(huge);
  if (testing_support::MemoryIsMeasured()) {
    EXPECT_LT(peak.GrowthBytes(), 1 << 20);
  }
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(), "yaml: document of 52428800 bytes is larger than the 32 MiB a document may be");
}

TEST(Yaml, AnAliasInsideItsOwnAnchorIsRefused) {
  // Followed round its cycle, such a document nests without end and runs out of stack.
  for (const char* text : {"a: &b\n  x: *b\n", "- &s [1, *s]\n", "m: &m {k: v, <<: *m}\n", "? &k [*k]\n: v\n"}) {
    // The four texts place the alias in a mapping value, a sequence item, a merge and a key. An
    // anchor counts as open from the start of its collection to its end, so all of them meet the
    // same check.
    auto got = FromYamlText(text);
    ASSERT_FALSE(got) << text;
    EXPECT_NE(got.error().Message().find("alias refers to an anchor that contains it"), std::string::npos)
        << got.error().Message();
  }
  // The same collection twice side by side, or a collection as the first key, is no cycle.
  auto twice = FromYamlText("a: &x [1]\nb: [*x, *x]\n");
  ASSERT_TRUE(twice);
  EXPECT_EQ(*twice, Value(Mapping{{"a", Sequence{1}}, {"b", Sequence{Sequence{1}, Sequence{1}}}}));
  EXPECT_TRUE(FromYamlText("{a: 1}: x\n[2]: y\n"));
}

TEST(Yaml, TextReadsBackToAnEqualValue) {
  // Most of these strings would change kind if written plain, so they must come out quoted or
  // tagged. 1 << 63 is one past the largest signed integer and has to return as unsigned.
  Value v(Mapping{
      {"s", Sequence{"true", "123", "", "~", "0x1f", "a: b", ".inf", "  lead", "line\nbreak", "名前"}},
      {"n", Sequence{443, -1, 1.5, 443.0, 1e20, INFINITY, nullptr, false, Value(uint64_t{1} << 63)}},
      {"m", Mapping{{1, "int key"}, {"empty", Mapping{}}, {"list", Sequence{}}}},
  });
  for (bool flow : {false, true}) {
    auto back = FromYamlText(ToYamlText(v, flow));
    ASSERT_TRUE(back) << ToYamlText(v, flow);
    EXPECT_EQ(*back, v) << ToYamlText(v, flow);
  }
  // The node route is separate: text that would resolve to another kind carries a !!str tag
  // instead of quotes, and FromYaml writes the node out as text and reads that.
  auto node = FromYaml(ToYaml(v));
  ASSERT_TRUE(node);
  EXPECT_EQ(*node, v);
  // Written as 443, the number would read back as an integer.
  EXPECT_EQ(ToYamlText(Value(443.0)), "443.0");
}

TEST(Yaml, CarriageReturnsAndControlBytesReadBack) {
  // A raw carriage return in the text is a line break; texts holding one are written quoted.
  auto crlf = FromYamlText("a: x\r\nb: |\r\n  y\r\n");
  ASSERT_TRUE(crlf);
  EXPECT_EQ(*crlf, Value(Mapping{{"a", "x"}, {"b", "y\n"}}));
  // Control bytes are escaped: a DEL written raw would not read back at all.
  const Value made(Sequence{
      "\r\r", 1, Mapping{{"a", "x\ry\r"}, {"b", "\r"}, {"c", "\x7f caf\xc3\xa9"}, {"d", "\x01\x1f"}}, "\xc2\x80"});
  for (const Value& want : {made}) {
    for (bool flow : {false, true}) {
      // "x\ry\r" resolves to text, so a check of the kind alone would leave it plain; the writer
      // also looks for the byte itself before choosing quotes.
      auto back = FromYamlText(ToYamlText(want, flow));
      ASSERT_TRUE(back) << ToYamlText(want, flow);
      EXPECT_EQ(*back, want) << ToYamlText(want, flow);
    }
  }
}

TEST(Yaml, AQuotedMergeKeyStaysAKey) {
  // Quoting makes "<<" an ordinary key. The writer has to quote it again: plain, the first would
  // fail for merging a number and the second would fold a: 1 into m.
  auto v = FromYamlText("'<<': 1\nm: {\"<<\": {a: 1}, b: 2}\n");
  ASSERT_TRUE(v);
  ASSERT_NE(v->AsMapping().Find("<<"), nullptr);
  for (bool flow : {false, true}) {
    auto back = FromYamlText(ToYamlText(*v, flow));
    ASSERT_TRUE(back) << ToYamlText(*v, flow);
    EXPECT_EQ(*back, *v) << ToYamlText(*v, flow);
  }
  auto node = FromYaml(ToYaml(*v));
  ASSERT_TRUE(node);
  EXPECT_EQ(*node, *v);
}

TEST(Number, ParsesTheLenientIntegerGrammar) {
  // This grammar is not that of plain YAML scalars: a leading zero means octal, so 017 is 15 and
  // 08080 is an error, while 0b prefixes and single underscores between digits are accepted. The
  // bit width sets the range, for example -128 to 127 for 8.
  struct Case {
    std::string text;
    int bits;
    std::optional<int64_t> want;
    std::string err;
  } cases[] = {
      {"443", 64, 443, ""},
      {"0x1bb", 16, 443, ""},
      {"0X1BB", 16, 443, ""},
      {"0o17", 8, 15, ""},
      {"017", 8, 15, ""},
      {"0b101", 8, 5, ""},
      {"1_000", 32, 1000, ""},
      {"-128", 8, -128, ""},
      {"+5", 8, 5, ""},
      {"0", 8, 0, ""},
      {"08080", 64, std::nullopt, "parsing \"08080\": invalid syntax"},
      {"1__0", 64, std::nullopt, "parsing \"1__0\": invalid syntax"},
      {"_1", 64, std::nullopt, "parsing \"_1\": invalid syntax"},
      {"1_", 64, std::nullopt, "parsing \"1_\": invalid syntax"},
      {"0x", 64, std::nullopt, "parsing \"0x\": invalid syntax"},
      {"", 64, std::nullopt, "parsing \"\": invalid syntax"},
      {"-129", 8, std::nullopt, "parsing \"-129\": value out of range"},
      {"128", 8, std::nullopt, "parsing \"128\": value out of range"},
      {"9223372036854775808", 64, std::nullopt, "parsing \"9223372036854775808\": value out of range"},
      {"-9223372036854775808", 64, INT64_MIN, ""},
  };
  for (const auto& c : cases) {
    auto got = ParseInt(c.text, c.bits);
    if (c.want) {
      ASSERT_TRUE(got) << c.text << ": " << got.error().Message();
      EXPECT_EQ(*got, *c.want) << c.text;
    } else {
      ASSERT_FALSE(got) << c.text;
      EXPECT_EQ(got.error().Message(), c.err);
    }
  }
  EXPECT_EQ(ParseUint("65535", 16).value_or(0), 65535u);
  EXPECT_FALSE(ParseUint("65536", 16));
  // A minus sign is a syntax error for unsigned numbers, not a range error.
  EXPECT_EQ(ParseUint("-1", 16).error().Message(), "parsing \"-1\": invalid syntax");
}

TEST(Number, FormatsFloatsShortestInExponentForm) {
  EXPECT_EQ(FormatFloatE(1.5, 64), "1.5E+00");
  EXPECT_EQ(FormatFloatE(0.25, 64), "2.5E-01");
  EXPECT_EQ(FormatFloatE(1e100, 64), "1E+100");
  EXPECT_EQ(FormatFloatE(123456789.0, 64), "1.23456789E+08");
  // The digits are the shortest that identify the 32-bit value; widened to a double, that value
  // would print as 1.0000000149...E-01.
  EXPECT_EQ(FormatFloatE(0.1, 32), "1E-01");
  // The largest 32-bit float is about 3.4e38, so 1e39 is out of range here although a double holds
  // it.
  EXPECT_EQ(ParseFloat("1e39", 32).error().Message(), "parsing \"1e39\": value out of range");
  EXPECT_EQ(ParseFloat("2.5", 64).value_or(0), 2.5);
  EXPECT_FALSE(ParseFloat("2.5x", 64));
}

}  // namespace
}  // namespace core::common::value
