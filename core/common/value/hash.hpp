// Keyed hashing for the indexes of mappings read from outside text: SipHash under a key
// drawn once per process, so no document can be written whose keys all land in one slot.
//
//   uint64_t h = value::KeyedHash("proxies");
#pragma once

#include <cstdint>
#include <string_view>

namespace core::common::value {

// SipHash-c-d of data under the 128-bit key (k0, k1).
uint64_t SipHash(uint64_t k0, uint64_t k1, std::string_view data, int compressionRounds, int finalRounds);

// SipHash-1-3 under the process's key.
uint64_t KeyedHash(std::string_view data);

}  // namespace core::common::value
