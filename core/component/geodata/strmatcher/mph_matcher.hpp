// All entries of one GeoSite list in one matcher: full and domain entries in a two-level
// perfect hash over a rolling hash of the reversed name, keywords in one automaton, regular
// expressions one by one.
//
//   MphMatcherGroup g; g.AddPattern("example.com", Type::Domain); g.Build();
//   !g.Match("a.example.com").empty();   // true
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <re2/re2.h>
#include <re2/set.h>

#include "core/component/geodata/strmatcher/ac_automaton.hpp"
#include "core/component/geodata/strmatcher/strmatcher.hpp"
#include "core/common/value/hash.hpp"

namespace core::component::geodata::strmatcher {

// The rolling hash of a text, taken from its last byte to its first.
uint32_t RollingHash(std::string_view s);
// The seeded hash that places keys in the second-level table.
uint64_t memhashFallback(std::string_view p, uint64_t seed);

class MphMatcherGroup final : public IndexMatcher {
 public:
  MphMatcherGroup();

  // Adds one entry and returns its identifier; a regular expression that does not compile
  // returns the compiler's error and leaves the group unchanged. Full and domain patterns
  // are lower-cased; keywords fold ASCII case when matched; regular expressions keep theirs.
  Result<uint32_t> AddPattern(std::string_view pattern, Type type);
  // The full and domain part of AddPattern, without lower-casing.
  void AddFullOrDomainPattern(std::string_view pattern, Type type);
  // Builds the tables; call once after the last AddPattern and before any Match.
  void Build();

  std::span<const uint32_t> Match(std::string_view name) const override;
  // Whether the text (with its rolling hash h) is a stored full or domain key.
  bool Lookup(uint32_t h, std::string_view text) const;

  // Heap bytes held by the built tables, for memory reports.
  size_t MemoryBytes() const;
  // How many full and domain keys are kept beside the perfect hash (see fallback_).
  size_t FallbackKeys() const { return fallback_.size(); }

 private:
  struct matcherEntry {
    std::unique_ptr<re2::RE2> m;
    uint32_t id;
  };

  std::string_view rule(uint32_t i) const {
    return std::string_view(ruleData_).substr(ruleOffsets_[i], ruleOffsets_[i + 1] - ruleOffsets_[i]);
  }

  std::unique_ptr<ACAutomaton> ac;
  std::vector<matcherEntry> otherMatchers;
  // All regular expressions in one automaton, so a name is read once however many there
  // are; absent when there are none (or the set could not be built: then one by one).
  std::unique_ptr<re2::RE2::Set> regexSet_;
  // rules: every full and domain key, stored back to back; key i is
  // ruleData_[ruleOffsets_[i], ruleOffsets_[i + 1]).
  std::string ruleData_;
  std::vector<uint32_t> ruleOffsets_;
  std::vector<uint32_t> level0;
  uint32_t level0Mask = 0;
  // level1: per slot the index into rules and, beside it, that key's rolling hash, so that
  // a miss is mostly answered without touching the key text.
  struct slotEntry {
    uint32_t index = 0;
    uint32_t hash = 0;
  };
  std::vector<slotEntry> level1;
  uint32_t level1Mask = 0;
  // Keys of the buckets no seed placed within the search bound (a bucket that crafted names
  // crowd, or keys the seeded hash cannot tell apart): their indexes into rules, sorted by
  // key text and searched by halves. level0 marks such a bucket with kFallbackBucket.
  std::vector<uint32_t> fallback_;
  bool inFallback(std::string_view text) const;
  uint32_t count = 1;
  std::unordered_map<std::string, uint32_t, common::value::KeyedStringHash, std::equal_to<>> ruleMap;
};

}  // namespace core::component::geodata::strmatcher
