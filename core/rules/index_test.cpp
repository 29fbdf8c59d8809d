/*
 * Checks the index against a plain walk over the same rules. Each round parses a random rule list,
 * builds a RuleIndex from it and puts random connections to both, comparing all three fields of
 * the answer from every start position. The walk in linear defines the right answer, so a change
 * to what Next promises has to be made there as well.
 */
#include "core/rules/index.hpp"

#include <gtest/gtest.h>

#include <random>

#include "core/rules/common/domain.hpp"
#include "core/rules/common/ipcidr.hpp"
#include "core/rules/parser.hpp"

namespace core::rules {
namespace {

using constant::Metadata;
using constant::RulePtr;

// Must draw the same line as indexable in index.cpp, or the two sides disagree on which rules
// stand alone.
bool isIndexed(const RulePtr& r) {
  if (dynamic_cast<const common::domainRule*>(r.get())) return true;
  auto* c = dynamic_cast<const common::IPCIDR*>(r.get());
  return c && !c->IsSourceIP();
}

// What the index must answer, found by asking every rule in turn.
RuleIndex::Hit linear(const std::vector<RulePtr>& rules, const Metadata& m, size_t from, bool canResolve) {
  for (size_t i = from; i < rules.size(); i++) {
    if (!isIndexed(rules[i])) return {.index = i, .standAlone = true};
    // The match is tried before the resolve request, so an address rule that already matches is a
    // plain hit. Next gets the same order from its strict comparison.
    if (rules[i]->Match(m).first) return {.index = i};
    if (canResolve && rules[i]->ShouldResolveIP()) return {.index = i, .needResolve = true};
  }
  return {.index = rules.size()};
}

// Random lists over a small alphabet, so that hosts and rules collide often.
TEST(RuleIndex, AgreesWithAskingEveryRule) {
  // The fixed seed repeats the same lists on each run, so the round number in a failure message
  // can be found again.
  std::mt19937 rng(7);
  const std::vector<std::string> labels = {"a", "b", "ab", "ba", "xn--bcher-kva", "c"};
  auto pick = [&](const auto& v) { return v[rng() % v.size()]; };
  auto name = [&](int maxLabels) {
    std::string s = pick(labels);
    for (int n = rng() % maxLabels; n > 0; n--) s = pick(labels) + "." + s;
    return s;
  };
  auto ip = [&]() {
    return rng() % 4 == 0 ? "2001:db8::" + std::to_string(rng() % 4)
                          : "10.0." + std::to_string(rng() % 4) + "." + std::to_string(rng() % 4);
  };
  for (int round = 0; round < 200; round++) {
    std::vector<RulePtr> rules;
    const int n = 1 + static_cast<int>(rng() % 40);
    for (int i = 0; i < n; i++) {
      Result<RulePtr> r = Fail(Error("unset"));
      switch (rng() % 8) {
        case 0:
          r = ParseRule("DOMAIN", name(3), "T", {}, nullptr);
          break;
        case 1:
          r = ParseRule("DOMAIN-SUFFIX", name(2), "T", {}, nullptr);
          break;
        case 2:
          r = ParseRule("DOMAIN-KEYWORD", pick(labels), "T", {}, nullptr);
          break;
        case 3:
          r = ParseRule("IP-CIDR", ip() + (rng() % 2 ? "/24" : "/31"), "T", {}, nullptr);
          break;
        // Lengths run from 120 to 128. Of the four IPv6 addresses ip() can give, up to /126 covers
        // all, /127 covers ::0 and ::1 of the block, and /128 only ::0.
        case 4:
          r = ParseRule("IP-CIDR6", "2001:db8::/" + std::to_string(120 + rng() % 9), "T", {"no-resolve"}, nullptr);
          break;
        // This and the source-address case below give stand-alone rules, which split the list into
        // several runs.
        case 5:
          r = ParseRule("DST-PORT", "80", "T", {}, nullptr);
          break;
        case 6:
          r = ParseRule("SRC-IP-CIDR", "10.0.0.0/8", "T", {}, nullptr);
          break;
        // An empty keyword ends at the automaton's root, which First checks apart from its walk
        // over the text.
        default:
          r = ParseRule("DOMAIN-KEYWORD", "", "T", {}, nullptr);
          break;
      }
      ASSERT_TRUE(r);
      rules.push_back(*r);
    }
    RuleIndex index(rules);
    for (int q = 0; q < 30; q++) {
      Metadata m;
      if (rng() % 4 != 0) m.Host = name(4);
      if (rng() % 2 == 0) m.DstIP = *core::common::net::ParseIP(ip());
      // Drawn without regard to the metadata, so resolving is also allowed when an address is
      // present; that is where a match and a resolve request can fall on the same rule.
      const bool canResolve = rng() % 2 == 0;
      // Starts inside a run test the "at or after" search, and the start at rules.size() must give
      // the end answer.
      for (size_t from = 0; from <= rules.size(); from++) {
        auto want = linear(rules, m, from, canResolve);
        auto got = index.Next(m, from, canResolve);
        ASSERT_EQ(got.index, want.index) << "round " << round << " host " << m.Host << " from " << from;
        ASSERT_EQ(got.standAlone, want.standAlone);
        ASSERT_EQ(got.needResolve, want.needResolve);
      }
    }
  }
}

}  // namespace
}  // namespace core::rules
