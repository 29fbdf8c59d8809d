// Keyed hashing for the indexes of mappings read from outside text: SipHash under a key
// drawn once per process, so no document can be written whose keys all land in one slot.
//
//   uint64_t h = value::KeyedHash("proxies");
//   std::unordered_set<std::string, value::KeyedStringHash, std::equal_to<>> names;
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace core::common::value {

// SipHash-c-d of data under the 128-bit key (k0, k1).
uint64_t SipHash(uint64_t k0, uint64_t k1, std::string_view data, int compressionRounds, int finalRounds);

// SipHash-1-3 under the process's key.
uint64_t KeyedHash(std::string_view data);

// The hasher for unordered containers whose keys come from outside (anchor names, proxy
// names, host names, list entries): look-ups also take a string_view.
struct KeyedStringHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const { return KeyedHash(s); }
};

}  // namespace core::common::value
