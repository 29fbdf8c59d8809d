// WebSocket payload masking, in place.
//
//   uint32_t k = MaskWebSocket(key, first);   // mask a payload in pieces:
//   MaskWebSocket(k, rest);                   // the second piece continues the pattern
#pragma once

#include <cstdint>
#include <span>

namespace core::common::net {

// XORs byte i of b with byte (i mod 4) of key, the lowest 8 bits of key being byte 0 (the key
// as it appears little-endian in the frame header). Returns the key for the byte after b.
uint32_t MaskWebSocket(uint32_t key, std::span<uint8_t> b);

}  // namespace core::common::net
