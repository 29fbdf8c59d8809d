/*
 * Tells whether a name contains any of a set of keywords. Add spells each keyword backwards into a
 * trie of linked nodes; Build turns the trie into flat arrays with failure states, and Match then
 * walks a name from its last byte to its first, taking one transition per byte. Keywords that the
 * alphabet cannot spell are searched for separately after that walk. Add calls come first, then
 * one Build, then Match.
 */
#include "core/component/geodata/strmatcher/ac_automaton.hpp"

#include <algorithm>

namespace core::component::geodata::strmatcher {

namespace {

// Numbers the symbols without gaps: letters 0 to 25, the eleven characters of sub 26 to 36, ':'
// 37, '%' 38, the four of unreserved 39 to 42 and digits 43 to 52. Everything else keeps 53.
constexpr std::array<uint8_t, 256> MakeSymbolTable() {
  std::array<uint8_t, 256> t{};
  for (auto& v : t) v = kOtherSymbol;
  for (int c = 'a'; c <= 'z'; ++c) t[c] = static_cast<uint8_t>(c - 'a');
  for (int c = 'A'; c <= 'Z'; ++c) t[c] = static_cast<uint8_t>(c - 'A');
  constexpr std::string_view sub = "!$&'()*+,;=";
  for (size_t i = 0; i < sub.size(); ++i) t[static_cast<unsigned char>(sub[i])] = static_cast<uint8_t>(26 + i);
  t[':'] = 37;
  t['%'] = 38;
  constexpr std::string_view unreserved = "-._~";
  for (size_t i = 0; i < unreserved.size(); ++i)
    t[static_cast<unsigned char>(unreserved[i])] = static_cast<uint8_t>(39 + i);
  for (int c = '0'; c <= '9'; ++c) t[c] = static_cast<uint8_t>(43 + c - '0');
  return t;
}

constexpr std::array<uint8_t, 256> kSymbols = MakeSymbolTable();

char AsciiLower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// Only the name is folded during the comparison, so the second argument must already be lower
// case.
bool ContainsFolded(std::string_view name, std::string_view lowered) {
  if (lowered.size() > name.size()) return false;
  for (size_t i = 0; i + lowered.size() <= name.size(); ++i) {
    size_t j = 0;
    while (j < lowered.size() && AsciiLower(name[i + j]) == lowered[j]) ++j;
    if (j == lowered.size()) return true;
  }
  return false;
}

}  // namespace

uint8_t Symbol(unsigned char c) { return kSymbols[c]; }

// State 0 is the root and exists from the start, which frees 0 to mean "no child" in the links.
ACAutomaton::ACAutomaton() : building_(1) {}

void ACAutomaton::Add(std::string_view pattern, Type) {
  if (pattern.empty()) {
    matchesAll_ = true;
    return;
  }
  // The whole keyword is checked before any state is made, so one that is set aside leaves no
  // partial path in the trie.
  for (unsigned char c : pattern) {
    if (Symbol(c) == kOtherSymbol) {
      std::string lowered(pattern);
      for (char& ch : lowered) ch = AsciiLower(ch);
      outside_.push_back(std::move(lowered));
      return;
    }
  }
  uint32_t node = 0;
  for (size_t i = pattern.size(); i-- > 0;) {
    const uint8_t sym = Symbol(static_cast<unsigned char>(pattern[i]));
    uint32_t c = building_[node].firstChild;
    while (c != 0 && building_[c].symbol != sym) c = building_[c].nextSibling;
    if (c == 0) {
      c = static_cast<uint32_t>(building_.size());
      // The new state goes to the head of its parent's child list. States are addressed by index
      // because push_back may move the vector.
      building_.push_back(buildState{0, building_[node].firstChild, sym, false});
      building_[node].firstChild = c;
      ++count;
    }
    node = c;
  }
  building_[node].end = true;
}

uint32_t ACAutomaton::child(uint32_t state, uint8_t sym) const {
  const uint32_t first = childStart_[state], last = childStart_[state + 1];
  // Up to eight children are scanned in turn; longer ranges use a binary search, which relies on
  // Build having sorted them by symbol.
  if (last - first <= 8) {
    for (uint32_t c = first; c < last; ++c) {
      if (symbol_[c] == sym) return c;
    }
    return 0;
  }
  const auto it = std::lower_bound(symbol_.begin() + first, symbol_.begin() + last, sym);
  return it != symbol_.begin() + last && *it == sym ? static_cast<uint32_t>(it - symbol_.begin()) : 0;
}

// Follows failure states until one has an edge for the symbol or has a full row. The root always
// gets a row first, so the loop ends there at the latest.
uint32_t ACAutomaton::step(uint32_t state, uint8_t sym) const {
  for (;;) {
    if (state < denseStates_) return dense_[size_t{state} * kAlphabetSize + sym];
    if (const uint32_t c = child(state, sym); c != 0) return c;
    state = fail_[state];
  }
}

void ACAutomaton::Build() {
  // Breadth-first renumbering: a state's children get consecutive numbers, by symbol.
  const size_t n = building_.size();
  std::vector<uint32_t> order;  // new number -> old number
  order.reserve(n);
  order.push_back(0);
  childStart_.assign(n + 1, 0);
  symbol_.assign(n, 0);
  accept_.assign(n, false);
  std::vector<std::pair<uint8_t, uint32_t>> kids;
  // The order vector doubles as the breadth-first queue: it grows while it is being read.
  for (size_t next = 0; next < order.size(); ++next) {
    const buildState& old = building_[order[next]];
    accept_[next] = old.end;
    kids.clear();
    for (uint32_t c = old.firstChild; c != 0; c = building_[c].nextSibling) kids.emplace_back(building_[c].symbol, c);
    std::sort(kids.begin(), kids.end());
    childStart_[next] = static_cast<uint32_t>(order.size());
    for (const auto& [sym, c] : kids) {
      // The size of order is the child's new number, so the symbol must be written before the
      // push.
      symbol_[order.size()] = sym;
      order.push_back(c);
    }
  }
  // This closing entry gives the last state an end for its child range.
  childStart_[n] = static_cast<uint32_t>(n);
  // Swapping with an empty vector really releases the memory, which clear would not, before the
  // failure and row tables are allocated.
  std::vector<buildState>().swap(building_);
  std::vector<uint32_t>().swap(order);

  // Failure states in breadth-first order, which is now plain number order. A state's
  // failure is shallower than the state, so its row (or its own failure) is ready first.
  fail_.assign(n, 0);
  // With 640000 states 10000 get a row; with 2000 states the floor of 1024 applies; with 10 states
  // all do.
  const size_t denseLimit = std::min<size_t>(n, std::max<size_t>(1024, n / 64));
  dense_.reserve(denseLimit * kAlphabetSize);
  for (uint32_t s = 0; s < n; ++s) {
    for (uint32_t c = childStart_[s]; c < childStart_[s + 1]; ++c) {
      // The root's children must fail to the root directly; a step from the root would lead each
      // child back to itself.
      fail_[c] = s == 0 ? 0 : step(fail_[s], symbol_[c]);
      // For the keywords "cab" and "a", the state reached by reading "ba" fails to the state for
      // "a", so it has to accept as well.
      if (accept_[fail_[c]]) accept_[c] = true;
    }
    if (s == denseStates_ && denseStates_ < denseLimit) {
      dense_.resize(dense_.size() + kAlphabetSize);
      uint32_t* row = dense_.data() + size_t{s} * kAlphabetSize;
      for (int sym = 0; sym < kAlphabetSize; ++sym) {
        const uint32_t c = child(s, static_cast<uint8_t>(sym));
        // A missing edge copies the failure state's row. That state has a smaller number, so its
        // row is already filled.
        row[sym] = c != 0 ? c : (s == 0 ? 0 : dense_[size_t{fail_[s]} * kAlphabetSize + sym]);
      }
      ++denseStates_;
    }
  }
}

bool ACAutomaton::Match(std::string_view name) const {
  if (matchesAll_) return true;
  if (!fail_.empty()) {
    uint32_t node = 0;
    for (size_t i = name.size(); i-- > 0;) {
      const uint8_t sym = Symbol(static_cast<unsigned char>(name[i]));
      // No keyword holds the other symbol: such a byte sends every path back to the root.
      node = sym == kOtherSymbol ? 0 : step(node, sym);
      if (accept_[node]) return true;
    }
  }
  for (const auto& k : outside_) {
    if (ContainsFolded(name, k)) return true;
  }
  return false;
}

size_t ACAutomaton::MemoryBytes() const {
  // Counts reserved capacity, with accept_ taking one bit per state.
  size_t n = building_.capacity() * sizeof(buildState) + childStart_.capacity() * sizeof(uint32_t) +
             symbol_.capacity() + fail_.capacity() * sizeof(uint32_t) + accept_.capacity() / 8 +
             dense_.capacity() * sizeof(uint32_t);
  for (const auto& k : outside_) n += sizeof(std::string) + k.capacity();
  return n;
}

}  // namespace core::component::geodata::strmatcher
