// MurmurHash3, x86 32-bit variant, exactly as published.
//
//   Sum32(key)                 // seed 0, as the load-balance group hashes
//   Sum32WithSeed(key, 0x9747b28c)
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

namespace core::common::murmur3 {

uint32_t Sum32WithSeed(std::span<const uint8_t> data, uint32_t seed);
inline uint32_t Sum32(std::span<const uint8_t> data) { return Sum32WithSeed(data, 0); }

inline uint32_t Sum32WithSeed(std::string_view data, uint32_t seed) {
  return Sum32WithSeed(std::span(reinterpret_cast<const uint8_t*>(data.data()), data.size()), seed);
}
inline uint32_t Sum32(std::string_view data) { return Sum32WithSeed(data, 0); }

}  // namespace core::common::murmur3
