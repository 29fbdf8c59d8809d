// Keyword matching for one GeoSite list: an Aho-Corasick automaton over a 54-symbol
// alphabet that reads names backwards and answers every keyword in one pass.
//
//   ACAutomaton ac; ac.Add("google", Type::Substr); ac.Build();
//   ac.Match("www.google.com");   // true
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/component/geodata/strmatcher/strmatcher.hpp"

namespace core::component::geodata::strmatcher {

// Letters fold case; the punctuation of host names and URLs and the digits have their own
// symbols; every other byte (space, "/", "#", any byte from 127 up) is kOtherSymbol, which
// no edge of a pattern ever carries, so such a byte in a name breaks every keyword there.
inline constexpr int kAlphabetSize = 54;
inline constexpr uint8_t kOtherSymbol = 53;

// The symbol of one byte.
uint8_t Symbol(unsigned char c);

struct MatchType {
  Type matchType = Type::Full;
  bool exist = false;
};

class ACAutomaton {
 public:
  ACAutomaton();

  // Adds one keyword. A keyword holding a byte outside the alphabet cannot be spelled in
  // the automaton; it is kept aside and searched for directly (ASCII case folded), so it
  // still matches exactly where it occurs.
  void Add(std::string_view pattern, Type type);
  // Fills in the failure states; call once after the last Add and before Match.
  void Build();
  // Whether any keyword occurs in the name.
  bool Match(std::string_view name) const;

  // Number of states besides the root.
  size_t StateCount() const { return static_cast<size_t>(count); }
  size_t MemoryBytes() const;

 private:
  // One edge: the target state in the low bits; kTrieEdge marks an edge of the trie itself
  // (as opposed to one filled in from a failure state).
  using Edge = uint32_t;
  static constexpr Edge kTrieEdge = 0x80000000u;
  static constexpr Edge kTarget = 0x7fffffffu;
  using State = std::array<Edge, kAlphabetSize>;

  std::vector<State> trie;
  std::vector<uint32_t> fail;
  std::vector<MatchType> exists;
  int count = 0;

  std::vector<std::string> outside_;  // lower-cased keywords with bytes outside the alphabet
  bool matchesAll_ = false;           // an empty keyword occurs in every name
};

}  // namespace core::component::geodata::strmatcher
