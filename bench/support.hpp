// Small helpers the benchmarks share.
#pragma once

#include <cstddef>
#include <random>
#include <string>

namespace bench {

// A label of lo to hi lower-case letters and digits.
inline std::string RandomLabel(std::mt19937_64& rng, int lo, int hi) {
  static constexpr char kChars[] = "abcdefghijklmnopqrstuvwxyz0123456789";
  std::uniform_int_distribution<int> len(lo, hi), ch(0, 35);
  std::string s(static_cast<size_t>(len(rng)), 'a');
  for (auto& c : s) c = kChars[ch(rng)];
  return s;
}

}  // namespace bench
