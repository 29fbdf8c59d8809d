/*
 * Hashes bytes to 32 bits: Sum32WithSeed mixes in whole 4-byte blocks, then the one to three bytes
 * left over, then the length, and fmix spreads the result over all bits.
 */
#include "core/common/murmur3/murmur.hpp"

#include <bit>

namespace core::common::murmur3 {
namespace {

constexpr uint32_t c1 = 0xcc9e2d51;
constexpr uint32_t c2 = 0x1b873593;

uint32_t mixK(uint32_t k) {
  k *= c1;
  k = std::rotl(k, 15);
  return k * c2;
}

uint32_t fmix(uint32_t h) {
  h ^= h >> 16;
  h *= 0x85ebca6b;
  h ^= h >> 13;
  h *= 0xc2b2ae35;
  h ^= h >> 16;
  return h;
}

}  // namespace

uint32_t Sum32WithSeed(std::span<const uint8_t> data, uint32_t seed) {
  uint32_t h = seed;
  const size_t blocks = data.size() / 4;
  for (size_t i = 0; i < blocks; ++i) {
    const uint8_t* p = data.data() + i * 4;
    // Built byte by byte in little-endian order, so the hash does not depend on the host's byte
    // order or on alignment.
    uint32_t k = uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
    h ^= mixK(k);
    h = std::rotl(h, 13);
    h = h * 5 + 0xe6546b64;
  }
  const uint8_t* tail = data.data() + blocks * 4;
  uint32_t k = 0;
  switch (data.size() & 3) {
    case 3:
      k ^= uint32_t(tail[2]) << 16;
      [[fallthrough]];
    case 2:
      k ^= uint32_t(tail[1]) << 8;
      [[fallthrough]];
    case 1:
      k ^= tail[0];
      h ^= mixK(k);
  }
  // With seed 0, one and two zero bytes both leave h at 0 here; only the length tells them apart.
  h ^= static_cast<uint32_t>(data.size());
  return fmix(h);
}

}  // namespace core::common::murmur3
