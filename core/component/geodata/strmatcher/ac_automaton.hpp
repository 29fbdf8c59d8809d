// Keyword matching for one GeoSite list: an Aho-Corasick automaton over a 54-symbol
// alphabet that reads names backwards and answers every keyword in one pass.
//
//   ACAutomaton ac; ac.Add("google", Type::Substr); ac.Build();
//   ac.Match("www.google.com");   // true
#pragma once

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
  // While keywords are added the trie is a tree of linked children (a state's first child
  // and its next sibling); Build renumbers the states breadth first, so that the children
  // of a state are consecutive, and keeps per state only where its children start, its
  // symbol, its failure state and whether a keyword ends there. That is about ten bytes per
  // keyword byte (with the rows below about thirteen), however large the alphabet.
  struct buildState {
    uint32_t firstChild = 0;   // 0: none (the root is never a child)
    uint32_t nextSibling = 0;  // 0: none
    uint8_t symbol = 0;
    bool end = false;
  };
  std::vector<buildState> building_;

  // After Build: state s has the children [childStart_[s], childStart_[s + 1]), sorted by
  // symbol; symbol_[c] is the symbol on the edge into c.
  std::vector<uint32_t> childStart_;
  std::vector<uint8_t> symbol_;
  std::vector<uint32_t> fail_;
  std::vector<bool> accept_;  // a keyword ends here or at a state on its failure chain
  // The first states (the shallowest, the root first) also keep their full row of
  // transitions, failures resolved: most steps start or end near the root. One state in
  // 64 has a row (about 3.4 bytes per state), and at least the first 1024.
  std::vector<uint32_t> dense_;
  uint32_t denseStates_ = 0;
  uint32_t child(uint32_t state, uint8_t sym) const;  // 0 when there is no such edge
  uint32_t step(uint32_t state, uint8_t sym) const;   // the automaton's transition

  int count = 0;

  std::vector<std::string> outside_;  // lower-cased keywords with bytes outside the alphabet
  bool matchesAll_ = false;           // an empty keyword occurs in every name
};

}  // namespace core::component::geodata::strmatcher
