// An index over a rule list that answers "the first rule at or after i that matches" in list
// order without asking every rule: consecutive DOMAIN, DOMAIN-SUFFIX, DOMAIN-KEYWORD and
// IP-CIDR rules form runs, each looked up through hash maps, one keyword automaton and one
// map per prefix length; every other rule stands alone and is asked as usual. Built once per
// configuration, then only read (no lock, no allocation per look-up).
//
//   RuleIndex index(rules);
//   for (size_t i = 0; i < rules.size();) {
//     auto hit = index.Next(metadata, i, canResolve);
//     ...   // hit.index: a matching indexed rule, or a stand-alone rule to ask, or the end
//   }
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <boost/unordered/unordered_flat_map.hpp>

#include "core/constant/rule.hpp"

namespace core::rules {

namespace detail {

struct StringHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
};
struct StringEq {
  using is_transparent = void;
  bool operator()(std::string_view a, std::string_view b) const noexcept { return a == b; }
};
using Positions = std::vector<uint32_t>;  // rule positions, ascending
using TextMap = boost::unordered_flat_map<std::string, Positions, StringHash, StringEq>;

// Many keywords at once (Aho-Corasick, as a full automaton over the bytes that occur in them).
class KeywordAutomaton {
 public:
  void Add(std::string_view keyword, uint32_t pos);
  void Build();
  bool Empty() const { return outputs_.empty(); }
  // The smallest position >= from among the keywords found in text, or UINT32_MAX.
  uint32_t First(std::string_view text, uint32_t from) const;

 private:
  std::array<uint16_t, 256> cls_{};  // byte -> class; 0 for bytes no keyword holds
  uint16_t classes_ = 1;
  std::vector<uint32_t> next_;      // state * classes_ + class -> state
  std::vector<Positions> outputs_;  // per state: keywords ending here, own and inherited
  std::vector<std::pair<std::string, uint32_t>> pending_;
};

// Address prefixes of one family with the rule positions of each.
class PrefixMap {
 public:
  void Add(const uint8_t* addr, int bits, uint32_t pos);
  // The smallest position >= from whose prefix holds addr, or UINT32_MAX.
  uint32_t First(const uint8_t* addr, uint32_t from) const;
  bool Empty() const { return byLength_.empty(); }

 private:
  using Key = std::array<uint8_t, 16>;
  struct KeyHash {
    size_t operator()(const Key& k) const noexcept;
  };
  size_t size_ = 4;  // bytes per address
  std::vector<std::pair<int, boost::unordered_flat_map<Key, Positions, KeyHash>>> byLength_;

 public:
  explicit PrefixMap(size_t bytes = 4) : size_(bytes) {}
};

struct Run {
  uint32_t begin = 0, end = 0;  // rule positions [begin, end)
  TextMap exact, suffix;
  KeywordAutomaton keywords;
  PrefixMap v4{4}, v6{16};
  Positions resolving;  // positions of the address rules that want the address resolved
};

}  // namespace detail

class RuleIndex {
 public:
  explicit RuleIndex(const std::vector<constant::RulePtr>& rules);

  struct Hit {
    // The rule to look at next, or the list's size for none.
    size_t index = 0;
    // index is a stand-alone rule: the caller must ask it (and do its look-ups first).
    bool standAlone = false;
    // index is an address rule reached before any match that wants the destination address
    // resolved: resolve, then call Next again from index.
    bool needResolve = false;
  };
  // From position from: the first indexed rule that matches, the next stand-alone rule, or a
  // rule that needs the address first (only while canResolve: the metadata has a host, no
  // address, and no look-up was made yet).
  Hit Next(const constant::Metadata& m, size_t from, bool canResolve) const;
  size_t Size() const { return size_; }

 private:
  size_t size_ = 0;
  std::vector<int32_t> runOf_;  // per rule: its run, or -1 when it stands alone
  std::vector<std::unique_ptr<detail::Run>> runs_;
};

}  // namespace core::rules
