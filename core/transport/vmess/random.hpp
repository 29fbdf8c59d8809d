// The transports' random choices (mask keys, hosts, paths, header values): a fast generator
// seeded from the clock, one per thread. Nothing here needs cryptographic strength.
#pragma once

#include <cstddef>
#include <cstdint>

namespace core::transport::vmess {

uint64_t Rand64();
// Uniform in [0, n); n > 0.
size_t RandIndex(size_t n);
// A WebSocket masking key: a non-negative 63-bit draw shifted right by 31 bits.
uint32_t MaskKey();

}  // namespace core::transport::vmess
