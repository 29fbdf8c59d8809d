#include "core/component/geodata/strmatcher/ac_automaton.hpp"

#include <algorithm>
#include <deque>

namespace core::component::geodata::strmatcher {

namespace {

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

ACAutomaton::ACAutomaton() : trie(1, State{}), fail(1, 0), exists(1) {}

void ACAutomaton::Add(std::string_view pattern, Type type) {
  if (pattern.empty()) {
    matchesAll_ = true;
    return;
  }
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
    if ((trie[node][sym] & kTarget) == 0) {
      ++count;
      if (trie.size() < static_cast<size_t>(count) + 1) {
        trie.emplace_back(State{});
        fail.push_back(0);
        exists.emplace_back();
      }
      trie[node][sym] = kTrieEdge | static_cast<uint32_t>(count);
    }
    node = trie[node][sym] & kTarget;
  }
  exists[node] = MatchType{type, true};
}

void ACAutomaton::Build() {
  std::deque<uint32_t> queue;
  for (int sym = 0; sym < kAlphabetSize; ++sym) {
    const Edge e = trie[0][sym];
    if ((e & kTarget) != 0) {
      fail[e & kTarget] = 0;
      queue.push_back(e & kTarget);
    }
  }
  while (!queue.empty()) {
    const uint32_t node = queue.front();
    queue.pop_front();
    for (int sym = 0; sym < kAlphabetSize; ++sym) {
      const Edge e = trie[node][sym];
      const uint32_t viaFail = trie[fail[node]][sym] & kTarget;
      if ((e & kTrieEdge) != 0) {
        const uint32_t child = e & kTarget;
        fail[child] = viaFail;
        if (exists[viaFail].exist) exists[child] = MatchType{exists[viaFail].matchType, true};
        queue.push_back(child);
      } else {
        trie[node][sym] = viaFail;
      }
    }
  }
}

bool ACAutomaton::Match(std::string_view name) const {
  if (matchesAll_) return true;
  uint32_t node = 0;
  for (size_t i = name.size(); i-- > 0;) {
    node = trie[node][Symbol(static_cast<unsigned char>(name[i]))] & kTarget;
    if (exists[node].exist) return true;
  }
  for (const auto& k : outside_) {
    if (ContainsFolded(name, k)) return true;
  }
  return false;
}

size_t ACAutomaton::MemoryBytes() const {
  size_t n = trie.capacity() * sizeof(State) + fail.capacity() * sizeof(uint32_t) +
             exists.capacity() * sizeof(MatchType);
  for (const auto& k : outside_) n += sizeof(std::string) + k.capacity();
  return n;
}

}  // namespace core::component::geodata::strmatcher
