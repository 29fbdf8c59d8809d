/*
 * Checks the name matchers from single entries up to built groups, then the keyword automaton, the
 * hashes and the lower-casing on their own. Group tests share one path: Group adds the entries,
 * calls Build once and returns the finished matcher, and Hit reduces Match to a yes or no. Match
 * does not fold names for full and domain entries, so those tests pass lower-case names except
 * where the miss is the point. The larger tests generate their keys, choosing size or hash bucket
 * so that limits and near misses can be stated.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <random>
#include <string>
#include <vector>

#include "core/component/geodata/strmatcher/ac_automaton.hpp"
#include "core/component/geodata/strmatcher/mph_matcher.hpp"
#include "core/component/geodata/strmatcher/strmatcher.hpp"
#include "testing/peak_memory.hpp"

namespace core::component::geodata::strmatcher {
namespace {

struct Entry {
  Type type;
  std::string pattern;
};

// A refused entry is reported with its pattern but does not stop the loop, so the group is still
// built from the rest. Build comes after the last AddPattern, as the group requires.
MphMatcherGroup Group(const std::vector<Entry>& entries) {
  MphMatcherGroup g;
  for (const auto& e : entries) EXPECT_TRUE(g.AddPattern(e.pattern, e.type).has_value()) << e.pattern;
  g.Build();
  return g;
}

bool Hit(const MphMatcherGroup& g, std::string_view name) { return !g.Match(name).empty(); }

TEST(SingleMatcher, EachKindMatchesAndNamesItself) {
  struct Case {
    Type type;
    std::string pattern;
    std::string name;
    bool want;
  };
  // The near misses mark the boundaries: "xexample.com" ends with the pattern but has no dot
  // before it, and "goal.com" has only one "o" before the next letter.
  const std::vector<Case> cases = {
      {Type::Domain, "example.com", "example.com", true},
      {Type::Domain, "example.com", "a.example.com", true},
      {Type::Domain, "example.com", "a.b.example.com", true},
      {Type::Domain, "example.com", "xexample.com", false},
      {Type::Domain, "example.com", "com", false},
      {Type::Full, "example.com", "example.com", true},
      {Type::Full, "example.com", "a.example.com", false},
      {Type::Substr, "oog", "google.com", true},
      {Type::Substr, "oog", "goal.com", false},
      {Type::Regex, "^a+\\.com$", "aaa.com", true},
      {Type::Regex, "b\\.c", "ab.cd", true},
      {Type::Regex, "^x", "ab.cd", false},
  };
  for (const auto& c : cases) {
    auto m = New(c.type, c.pattern);
    ASSERT_TRUE(m.has_value());
    EXPECT_EQ((*m)->Match(c.name), c.want) << c.pattern << " vs " << c.name;
  }
  EXPECT_EQ((*New(Type::Full, "a.b"))->String(), "full:a.b");
  EXPECT_EQ((*New(Type::Substr, "a"))->String(), "keyword:a");
  EXPECT_EQ((*New(Type::Domain, "a.b"))->String(), "domain:a.b");
  EXPECT_EQ((*New(Type::Regex, "a+"))->String(), "regexp:a+");
}

TEST(SingleMatcher, RefusesBadRegexAndUnknownKind) {
  auto bad = New(Type::Regex, "(a");
  ASSERT_FALSE(bad.has_value());
  EXPECT_NE(bad.error().Message().find("missing )"), std::string::npos) << bad.error().Message();
  // Type has a fixed underlying type, uint8_t, so casting 9 is well defined and gives a value
  // outside the four kinds.
  auto unknown = New(static_cast<Type>(9), "a");
  ASSERT_FALSE(unknown.has_value());
  EXPECT_EQ(unknown.error().Message(), "Unknown type");
}

TEST(MphMatcherGroup, FullAndDomainEntries) {
  auto g = Group({{Type::Domain, "example.com"}, {Type::Full, "only.test"}, {Type::Domain, "Upper.ORG"}});
  EXPECT_TRUE(Hit(g, "example.com"));
  EXPECT_TRUE(Hit(g, "a.example.com"));
  EXPECT_TRUE(Hit(g, "a.b.example.com"));
  EXPECT_FALSE(Hit(g, "xexample.com"));
  EXPECT_FALSE(Hit(g, "com"));
  EXPECT_TRUE(Hit(g, "only.test"));
  EXPECT_FALSE(Hit(g, "a.only.test"));
  // Entries are lower-cased when added; the caller lower-cases names.
  EXPECT_TRUE(Hit(g, "www.upper.org"));
  EXPECT_FALSE(Hit(g, "www.Upper.ORG"));
  EXPECT_EQ(g.Match("a.example.com").size(), 1u);
  EXPECT_EQ(g.Match("a.example.com")[0], 1u);
}

TEST(MphMatcherGroup, KeywordsFoldCaseAndOverlap) {
  auto g = Group({{Type::Substr, "google"}, {Type::Substr, "oog"}, {Type::Substr, "CDN"}});
  // "foogle.com" holds "oog" but not "google", so the shorter keyword must be found alone;
  // "gogle.com" holds neither.
  EXPECT_TRUE(Hit(g, "foogle.com"));
  EXPECT_TRUE(Hit(g, "google.com"));
  EXPECT_TRUE(Hit(g, "a.cdn.net"));
  EXPECT_TRUE(Hit(g, "A.CdN.net"));
  EXPECT_FALSE(Hit(g, "gogle.com"));
}

TEST(MphMatcherGroup, RegexKeepsCase) {
  auto g = Group({{Type::Regex, "^Ab"}});
  EXPECT_TRUE(Hit(g, "Abc"));
  EXPECT_FALSE(Hit(g, "abc"));
}

// Several expressions share the group with a domain entry, so a name may be answered by either
// side. The misses each break one condition: no digit after "ads", "tracker" not at the end,
// "cdn-" preceded by neither a dot nor the start.
TEST(MphMatcherGroup, ManyRegexes) {
  auto g = Group({{Type::Regex, "^ads[0-9]+\\."},
                  {Type::Regex, "tracker$"},
                  {Type::Regex, "(^|\\.)cdn-[a-z]+\\.net$"},
                  {Type::Domain, "plain.org"}});
  EXPECT_TRUE(Hit(g, "ads12.example.com"));
  EXPECT_TRUE(Hit(g, "my.tracker"));
  EXPECT_TRUE(Hit(g, "x.cdn-abc.net"));
  EXPECT_TRUE(Hit(g, "a.plain.org"));
  EXPECT_FALSE(Hit(g, "adsx.example.com"));
  EXPECT_FALSE(Hit(g, "tracker.com"));
  EXPECT_FALSE(Hit(g, "xcdn-abc.net"));
}

TEST(MphMatcherGroup, BytesOutsideTheAlphabetMatchNoKeywordLetter) {
  auto g = Group({{Type::Substr, "a"}});
  EXPECT_FALSE(Hit(g, "x#y"));
  EXPECT_FALSE(Hit(g, "x y"));
  EXPECT_FALSE(Hit(g, "x\xc3\xa9y"));
  EXPECT_TRUE(Hit(g, "x#a"));
  // A keyword with such a byte still matches where it occurs.
  auto slash = Group({{Type::Substr, "a/B"}});
  // The letters fold, so "a/B" is found in "xa/by", but the slash has to match itself: neither a
  // missing byte nor "#" can stand in for it.
  EXPECT_TRUE(Hit(slash, "xa/by"));
  EXPECT_FALSE(Hit(slash, "xaby"));
  EXPECT_FALSE(Hit(slash, "xa#by"));
}

// A table built without keys must not contain a filler entry that some name could equal;
// "empty___" and the empty name probe for one.
TEST(MphMatcherGroup, NoPlaceholderKeyWithoutFullOrDomainEntries) {
  auto g = Group({{Type::Substr, "zzz"}});
  EXPECT_FALSE(Hit(g, "empty___"));
  EXPECT_FALSE(Hit(g, ""));
  auto none = Group({});
  EXPECT_FALSE(Hit(none, "empty___"));
  EXPECT_FALSE(Hit(none, "a.com"));
}

// An empty name matches only an entry that accepts empty text, such as a full "" or "^$". Each
// group is a temporary, which is enough because Hit reads the span before the group is destroyed.
TEST(MphMatcherGroup, EmptyName) {
  EXPECT_FALSE(Hit(Group({{Type::Domain, "a.com"}, {Type::Substr, "a"}}), ""));
  EXPECT_TRUE(Hit(Group({{Type::Full, ""}}), ""));
  EXPECT_TRUE(Hit(Group({{Type::Regex, "^$"}}), ""));
}

TEST(MphMatcherGroup, BadRegexLeavesGroupUnchanged) {
  MphMatcherGroup g;
  ASSERT_TRUE(g.AddPattern("a.com", Type::Domain).has_value());
  EXPECT_FALSE(g.AddPattern("[", Type::Regex).has_value());
  g.Build();
  EXPECT_TRUE(Hit(g, "x.a.com"));
  EXPECT_FALSE(Hit(g, "["));
}

TEST(MphMatcherGroup, ManyKeysAllFound) {
  MphMatcherGroup g;
  std::vector<std::string> names;
  for (int i = 0; i < 5000; ++i) {
    names.push_back("host" + std::to_string(i) + ".zone" + std::to_string(i % 17) + ".test");
    // Odd numbers become full entries and even ones domains, so below "sub." only the even names
    // may hit: "sub.host2.zone2.test" does, "sub.host3.zone3.test" does not.
    ASSERT_TRUE(g.AddPattern(names.back(), i % 2 ? Type::Full : Type::Domain).has_value());
  }
  g.Build();
  for (int i = 0; i < 5000; ++i) {
    EXPECT_TRUE(Hit(g, names[i])) << names[i];
    EXPECT_EQ(Hit(g, "sub." + names[i]), i % 2 == 0) << names[i];
    EXPECT_FALSE(Hit(g, "x" + names[i])) << names[i];
  }
}

TEST(ACAutomaton, MemoryStaysASmallMultipleOfTheKeywordBytes) {
  // About 1.4 MB of distinct keywords sharing few prefixes: a dense row per state took
  // 216 bytes per keyword byte here (some 460 MB).
  std::mt19937 rng(7);
  std::uniform_int_distribution<int> letter(0, 35);
  std::vector<std::string> keywords;
  size_t bytes = 0;
  // At 14 bytes per keyword the loop stops after exactly 100000 keywords.
  while (bytes < 1400000) {
    std::string k(14, 'a');
    for (char& c : k) {
      const int v = letter(rng);
      // Values 0 to 25 give letters and 26 to 35 digits: 25 becomes 'z' and 30 becomes '4'.
      c = static_cast<char>(v < 26 ? 'a' + v : '0' + (v - 26));
    }
    bytes += k.size();
    keywords.push_back(std::move(k));
  }
  // Measuring starts after the keyword list exists, so the growth reflects the automaton and its
  // construction rather than the test's own strings.
  testing_support::PeakMemory peak;
  ACAutomaton ac;
  for (const auto& k : keywords) ac.Add(k, Type::Substr);
  ac.Build();
  // For 1.4 million keyword bytes this allows 22.4 million bytes in the built automaton; the
  // looser peak limit below, 56 million, leaves room for what Build needs temporarily.
  EXPECT_LT(ac.MemoryBytes(), 16 * bytes);
  if (testing_support::MemoryIsMeasured()) {
    EXPECT_LT(peak.GrowthBytes(), static_cast<int64_t>(40 * bytes));
  }
  for (size_t i = 0; i < keywords.size(); i += 997) {
    EXPECT_TRUE(ac.Match("x." + keywords[i] + ".com")) << keywords[i];
    EXPECT_FALSE(ac.Match(keywords[i].substr(1, 6))) << keywords[i];  // shorter than any keyword
  }
}

TEST(ACAutomaton, FailureLinksFindKeywordsInsideOthers) {
  // Names are read from their end; the keywords overlap and nest so that only failure
  // transitions reach some of them.
  ACAutomaton ac;
  // "abce" shows the fallback: read from the end, "e" begins "cde", the next "c" does not continue
  // it, and the walk must still pick up "c", "b" as the keyword "bc". In "b#c" the "#" breaks the
  // sequence, so nothing matches.
  for (const char* k : {"abcd", "bc", "cde", "xyzxyw"}) ac.Add(k, Type::Substr);
  ac.Build();
  struct Case {
    const char* name;
    bool hit;
  } cases[] = {{"abcd", true},      {"zbcz", true},   {"abce", true}, {"cdf", false}, {"xcdex", true},
               {"xyzxyzxyw", true}, {"xyzxy", false}, {"a#bc", true}, {"b#c", false}, {"", false}};
  for (const auto& c : cases) EXPECT_EQ(ac.Match(c.name), c.hit) << c.name;
}

// Names whose keys share one first-level bucket: count names of the form prefix + i + ".test"
// whose rolling hash leaves the wanted remainder in the low bits.
std::vector<std::string> NamesInBucket(const std::string& prefix, uint32_t remainder, uint32_t mask, int count) {
  std::vector<std::string> out;
  // The loop counts names found, not numbers tried; with mask 15 roughly one number in 16
  // qualifies. The remainder must lie within the mask, otherwise no name can ever qualify.
  for (int i = 0; static_cast<int>(out.size()) < count; ++i) {
    std::string name = prefix + std::to_string(i) + ".test";
    if ((RollingHash(name) & mask) == remainder) out.push_back(std::move(name));
  }
  return out;
}

TEST(MphMatcherGroup, CrowdedBucketsBuildInBoundedTimeAndStayExact) {
  // 60 keys make 16 first-level buckets. The seed search of a bucket used to have no
  // bound: one holding 48 of 64 slots' keys, or two keys the seeded hash cannot tell apart
  // (past 32 bytes it reads whole 32-byte blocks only), was never placed.
  const std::string longPrefix(32, 'a');
  struct Case {
    const char* what;
    std::vector<Entry> entries;
  } cases[] = {{"crowded bucket", {}}, {"indistinguishable keys", {}}};
  // These 36 keys and the 12 dotted domain keys below put 48 keys in bucket 0. The undotted domain
  // keys land in bucket 6, which makes 60 keys in all.
  for (auto& name : NamesInBucket("full", 0, 15, 36)) cases[0].entries.push_back({Type::Full, name});
  // A domain's "." key hashes to h * 16777619 + '.', which is 0 mod 16 when h is 6 mod 16.
  for (auto& name : NamesInBucket("dom", 6, 15, 12)) cases[0].entries.push_back({Type::Domain, name});
  // The prefix fills the first 32 bytes, so names of equal length differ only after the block that
  // the seeded hash reads.
  for (auto& name : NamesInBucket(longPrefix + "b", 3, 15, 30)) cases[1].entries.push_back({Type::Full, name});
  // Another 30 keys bring this case to 60 as well, so that mask 15, used to pick the names, agrees
  // with the table's 16 buckets.
  for (auto& name : NamesInBucket("other", 5, 15, 30)) cases[1].entries.push_back({Type::Full, name});
  for (const auto& c : cases) {
    const auto start = std::chrono::steady_clock::now();
    auto g = Group(c.entries);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1)) << c.what;
    // Proves that the input really reached the fallback list; without this the lookups below could
    // pass on the perfect hash alone.
    EXPECT_GT(g.FallbackKeys(), 0u) << c.what;
    for (const auto& e : c.entries) {
      EXPECT_TRUE(Hit(g, e.pattern)) << c.what << " " << e.pattern;
      EXPECT_EQ(Hit(g, "www." + e.pattern), e.type == Type::Domain) << c.what << " " << e.pattern;
      EXPECT_FALSE(Hit(g, e.pattern + "x")) << c.what << " " << e.pattern;
      EXPECT_FALSE(Hit(g, e.pattern.substr(1))) << c.what << " " << e.pattern;
    }
    // Shares its first 33 bytes with the second case's keys, but its number lies far beyond the 30
    // collected ones, so only a comparison of the full text can reject it.
    EXPECT_FALSE(Hit(g, longPrefix + "b999999.test"));
  }
}

TEST(Hashes, RollingAndSeeded) {
  EXPECT_EQ(RollingHash(""), 0u);
  EXPECT_EQ(RollingHash("a"), 97u);
  // Putting a byte in front costs one multiplication and one addition ('.' is 46), so the hash of
  // a longer suffix follows from that of the shorter one.
  EXPECT_EQ(RollingHash(".com"), RollingHash("com") * 16777619u + 46u);
  // Every length branch of the seeded hash gives a stable, seed-dependent value.
  for (size_t len : {0, 1, 3, 4, 8, 9, 16, 17, 32, 33, 70}) {
    std::string s(len, 'x');
    for (size_t i = 0; i < len; ++i) s[i] = static_cast<char>('a' + i % 26);
    EXPECT_EQ(memhashFallback(s, 7), memhashFallback(s, 7));
    EXPECT_NE(memhashFallback(s, 7), memhashFallback(s, 8)) << len;
  }
}

TEST(ToLower, AsciiUnicodeAndInvalid) {
  EXPECT_EQ(ToLower("ExAmple.COM"), "example.com");
  EXPECT_EQ(ToLower("\xc3\x84"), "\xc3\xa4");                  // Ä -> ä
  EXPECT_EQ(ToLower("\xce\xa3\xce\x91"), "\xcf\x83\xce\xb1");  // ΣΑ -> σα
  // The literal is split because a hex escape takes in every hex digit after it, and "B" is one.
  EXPECT_EQ(ToLower("A\xff"
                    "B"),
            "a\xff"
            "b");  // invalid UTF-8 keeps its bytes
  char buf[8];
  std::string_view out;
  EXPECT_TRUE(AsciiLowerInto("AbC", buf, out));
  EXPECT_EQ(out, "abc");
  EXPECT_FALSE(AsciiLowerInto("much-too-long", buf, out));
  // Two bytes fit the buffer easily, so this refusal comes from their values above 127 and not
  // from the length.
  EXPECT_FALSE(AsciiLowerInto("\xc3\x84", buf, out));
}

}  // namespace
}  // namespace core::component::geodata::strmatcher
