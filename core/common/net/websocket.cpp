#include "core/common/net/websocket.hpp"

#include <bit>
#include <cstring>

namespace core::common::net {

namespace {
// The key's bytes in memory order, so that an XOR with a loaded word masks byte 0 first.
template <class W>
W maskWord(uint32_t key) {
  const uint32_t k = std::endian::native == std::endian::little ? key : std::byteswap(key);
  W w = 0;
  for (size_t i = 0; i < sizeof(W) / 4; ++i) std::memcpy(reinterpret_cast<uint8_t*>(&w) + 4 * i, &k, 4);
  return w;
}

template <class W>
void xorWord(uint8_t* p, W mask) {
  W v;
  std::memcpy(&v, p, sizeof v);
  v ^= mask;
  std::memcpy(p, &v, sizeof v);
}
}  // namespace

uint32_t MaskWebSocket(uint32_t key, std::span<uint8_t> b) {
  uint8_t* p = b.data();
  size_t n = b.size();
  const uint64_t k8 = maskWord<uint64_t>(key);
  // Blocks of 32 bytes first (the compiler turns these into vector operations), then words.
  for (; n >= 32; p += 32, n -= 32) {
    xorWord(p, k8);
    xorWord(p + 8, k8);
    xorWord(p + 16, k8);
    xorWord(p + 24, k8);
  }
  for (; n >= 8; p += 8, n -= 8) xorWord(p, k8);
  if (n >= 4) {
    xorWord(p, maskWord<uint32_t>(key));
    p += 4;
    n -= 4;
  }
  // The tail shifts the pattern: the next piece of the payload starts at a later key byte.
  for (; n > 0; ++p, --n) {
    *p ^= static_cast<uint8_t>(key);
    key = std::rotr(key, 8);
  }
  return key;
}

}  // namespace core::common::net
