/*
 * Computes SipHash over a byte string and offers it under a key that lives as long as the process.
 * Input is absorbed eight bytes at a time into four words of state, then a final word, and extra
 * rounds mix the result.
 */
#include "core/common/value/hash.hpp"

#include <bit>
#include <cstring>
#include <random>

namespace core::common::value {

namespace {

struct state {
  uint64_t v0, v1, v2, v3;
  void round() {
    v0 += v1, v1 = std::rotl(v1, 13), v1 ^= v0, v0 = std::rotl(v0, 32);
    v2 += v3, v3 = std::rotl(v3, 16), v3 ^= v2;
    v0 += v3, v3 = std::rotl(v3, 21), v3 ^= v0;
    v2 += v1, v1 = std::rotl(v1, 17), v1 ^= v2, v2 = std::rotl(v2, 32);
  }
  void absorb(uint64_t m, int rounds) {
    v3 ^= m;
    for (int i = 0; i < rounds; ++i) round();
    v0 ^= m;
  }
};

uint64_t load64(const unsigned char* p) {
  uint64_t v = 0;
  // Assembles the word little-endian whatever the host's byte order, and needs no alignment of p.
  for (int i = 7; i >= 0; --i) v = v << 8 | p[i];
  return v;
}

struct processKey {
  uint64_t k0, k1;
};

const processKey& key() {
  // Initialised once, even with several threads calling first; a key that changed later would
  // strand entries already placed in hash indexes.
  static const processKey k = [] {
    std::random_device rd;
    auto word = [&] { return uint64_t{rd()} << 32 | rd(); };
    return processKey{word(), word()};
  }();
  return k;
}

}  // namespace

uint64_t SipHash(uint64_t k0, uint64_t k1, std::string_view data, int compressionRounds, int finalRounds) {
  state s{k0 ^ 0x736f6d6570736575ull, k1 ^ 0x646f72616e646f6dull, k0 ^ 0x6c7967656e657261ull,
          k1 ^ 0x7465646279746573ull};
  const auto* p = reinterpret_cast<const unsigned char*>(data.data());
  const size_t whole = data.size() / 8 * 8;
  for (size_t i = 0; i < whole; i += 8) s.absorb(load64(p + i), compressionRounds);
  // The length modulo 256 fills the top byte, so trailing zero bytes still change the hash. For 11
  // bytes, whole is 8 and the last three go to shifts 0, 8 and 16.
  uint64_t last = uint64_t{data.size() & 0xff} << 56;
  for (size_t i = whole; i < data.size(); ++i) last |= uint64_t{p[i]} << (8 * (i - whole));
  s.absorb(last, compressionRounds);
  s.v2 ^= 0xff;
  for (int i = 0; i < finalRounds; ++i) s.round();
  return s.v0 ^ s.v1 ^ s.v2 ^ s.v3;
}

uint64_t KeyedHash(std::string_view data) { return SipHash(key().k0, key().k1, data, 1, 3); }

}  // namespace core::common::value
