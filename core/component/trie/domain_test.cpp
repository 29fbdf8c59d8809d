#include "core/component/trie/domain.hpp"

#include <optional>
#include <string>
#include <variant>

#include <gtest/gtest.h>

namespace core::component::trie {
namespace {

// The value found for a name, or nothing.
std::optional<std::string> find(const DomainTrie<std::string>& t, std::string_view name) {
  const auto* n = t.Search(name);
  if (!n) return std::nullopt;
  return n->Data();
}

TEST(DomainTrie, ValidAndSplitDomain) {
  struct Case {
    std::string_view text;
    bool valid;
    std::vector<std::string_view> labels;
  };
  const Case cases[] = {
      {"example.com", true, {"example", "com"}},
      {".example.com", true, {"", "example", "com"}},
      {"+.example.com", true, {"+", "example", "com"}},
      {"localhost", true, {"localhost"}},
      {"*", true, {"*"}},
      {"", false, {""}},
      {"example.com.", false, {"example", "com", ""}},
      {"a..b", false, {"a", "", "b"}},
      {"..b", false, {"", "", "b"}},
      {".", false, {"", ""}},
  };
  for (const auto& c : cases) {
    auto [labels, valid] = ValidAndSplitDomain(c.text);
    EXPECT_EQ(valid, c.valid) << c.text;
    EXPECT_EQ(labels, c.labels) << c.text;
    EXPECT_EQ(ValidDomain(c.text), c.valid) << c.text;
  }
}

TEST(DomainTrie, InvalidDomainsAreRefusedAndChangeNothing) {
  DomainTrie<std::string> t;
  for (std::string_view bad : {"example.com.", "a..b", "", ".", "+.example.com."}) {
    auto st = t.Insert(bad, "x");
    ASSERT_FALSE(st) << bad;
    EXPECT_EQ(st.error(), ErrInvalidDomain);
    EXPECT_EQ(st.error().Message(), "invalid domain");
  }
  // Nothing was stored along the way: even a catch-all search finds nothing.
  for (std::string_view name : {"example.com", "a", "b", "a.b"}) EXPECT_FALSE(find(t, name)) << name;
}

// One table for what each pattern form covers, checked before and after Optimize.
struct Coverage {
  std::vector<std::pair<std::string_view, std::string_view>> stored;  // pattern, value
  std::vector<std::pair<std::string_view, std::optional<std::string>>> searches;
};

const Coverage kCoverage[] = {
    {{{"example.com", "A"}}, {{"example.com", "A"}, {"a.example.com", std::nullopt}, {"com", std::nullopt}}},
    {{{"+.example.com", "A"}},
     {{"example.com", "A"}, {"a.example.com", "A"}, {"b.a.example.com", "A"}, {"xexample.com", std::nullopt}}},
    {{{"*.example.com", "A"}},
     {{"example.com", std::nullopt}, {"a.example.com", "A"}, {"b.a.example.com", std::nullopt}}},
    {{{".example.com", "A"}}, {{"example.com", std::nullopt}, {"a.example.com", "A"}, {"a.b.example.com", "A"}}},
    {{{"a.*.example.com", "A"}},
     {{"a.x.example.com", "A"}, {"a.x.y.example.com", std::nullopt}, {"b.x.example.com", std::nullopt}}},
    {{{"*", "A"}}, {{"localhost", "A"}, {"a.b", std::nullopt}}},
    {{{"+", "A"}}, {{"localhost", "A"}, {"a.b.c", "A"}}},
    // Precedence: exact over "*", "*" over ".", deepest exact path first.
    {{{"*.example.com", "STAR"}, {"+.example.com", "PLUS"}},
     {{"x.example.com", "STAR"}, {"y.x.example.com", "PLUS"}, {"example.com", "PLUS"}}},
    {{{"+.example.com", "PLUS"}, {"*.example.com", "STAR"}, {"x.example.com", "EXACT"}},
     {{"x.example.com", "EXACT"}, {"z.example.com", "STAR"}, {"a.x.example.com", "PLUS"}}},
    {{{".example.com", "A"}, {"x.a.example.com", "B"}},
     {{"y.a.example.com", "A"}, {"x.a.example.com", "B"}, {"a.example.com", "A"}}},
    // An exact path that dead-ends falls back to a wildcard higher up.
    {{{"*.com", "STAR"}, {"a.example.com", "DEEP"}},
     {{"example.com", "STAR"}, {"b.example.com", std::nullopt}, {"a.example.com", "DEEP"}}},
    // A node that only lies on the path of a longer pattern is no match.
    {{{"a.example.com", "A"}}, {{"example.com", std::nullopt}, {"com", std::nullopt}}},
    // No case folding; names with a trailing or leading dot find nothing.
    {{{"example.com", "A"}, {"+", "ANY"}},
     {{"Example.com", "ANY"}, {"example.com.", std::nullopt}, {".example.com", std::nullopt}}},
    {{{"example.com", "A"}}, {{"Example.com", std::nullopt}}},
    // Storing a pattern again replaces its value.
    {{{"example.com", "A"}, {"example.com", "B"}}, {{"example.com", "B"}}},
};

TEST(DomainTrie, CoverageAndPrecedence) {
  for (size_t i = 0; i < std::size(kCoverage); ++i) {
    const auto& c = kCoverage[i];
    DomainTrie<std::string> t;
    for (auto [pattern, value] : c.stored) ASSERT_TRUE(t.Insert(pattern, std::string(value))) << pattern;
    for (int pass = 0; pass < 2; ++pass) {
      for (const auto& [name, want] : c.searches)
        EXPECT_EQ(find(t, name), want) << "case " << i << " name " << name << (pass ? " after Optimize" : "");
      t.Optimize();
    }
  }
}

TEST(DomainTrie, OptimizeKeepsResultsOfAWideTrie) {
  // Many siblings (maps) next to one-child chains, so Optimize rebuilds and collapses maps.
  DomainTrie<int> t;
  for (int i = 0; i < 300; ++i) ASSERT_TRUE(t.Insert("h" + std::to_string(i) + ".wide.test", i));
  ASSERT_TRUE(t.Insert("+.only.child.chain.test", -1));
  ASSERT_TRUE(t.Insert("*.wide.test", -2));
  auto check = [&] {
    for (int i = 0; i < 300; ++i) {
      const auto* n = t.Search("h" + std::to_string(i) + ".wide.test");
      ASSERT_TRUE(n);
      EXPECT_EQ(n->Data(), i);
    }
    ASSERT_TRUE(t.Search("other.wide.test"));
    EXPECT_EQ(t.Search("other.wide.test")->Data(), -2);
    ASSERT_TRUE(t.Search("a.b.only.child.chain.test"));
    EXPECT_EQ(t.Search("a.b.only.child.chain.test")->Data(), -1);
    EXPECT_FALSE(t.Search("child.chain.test"));
  };
  check();
  t.Optimize();
  check();
  t.Optimize();
  check();
}

TEST(DomainTrie, SetInstanceStoresNoValue) {
  DomainTrie<std::monostate> set;
  ASSERT_TRUE(set.Insert("+.lan", {}));
  EXPECT_TRUE(set.Search("printer.lan"));
  EXPECT_TRUE(set.Search("lan"));
  EXPECT_FALSE(set.Search("wlan"));
}

TEST(DomainTrie, ValuesAreReferencesTheTrieNeverLooksInto) {
  struct Policy {
    std::vector<std::string> upstreams;
  };
  auto p = std::make_shared<const Policy>(Policy{{"tls://1.1.1.1"}});
  DomainTrie<std::shared_ptr<const Policy>> t;
  ASSERT_TRUE(t.Insert("+.corp.test", p));
  const auto* n = t.Search("git.corp.test");
  ASSERT_TRUE(n);
  EXPECT_EQ(n->Data().get(), p.get());
}

}  // namespace
}  // namespace core::component::trie
