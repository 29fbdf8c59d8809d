/*
 * Runs the Keccak sponge over 25 lanes of 64 bits, 168 bytes to a block. The constructor absorbs
 * and pads the whole input and leaves the first output block ready in the state. Squeeze then
 * hands out bytes from pos_ on and permutes again once a block is used up; Next16 draws from the
 * same stream, so the two can be mixed.
 */
#include "core/common/crypto/shake128.hpp"

#include <bit>

namespace core::common::crypto {
namespace {

constexpr std::array<uint64_t, 24> kRoundConstants = {
    0x0000000000000001ULL, 0x0000000000008082ULL, 0x800000000000808aULL, 0x8000000080008000ULL, 0x000000000000808bULL,
    0x0000000080000001ULL, 0x8000000080008081ULL, 0x8000000000008009ULL, 0x000000000000008aULL, 0x0000000000000088ULL,
    0x0000000080008009ULL, 0x000000008000000aULL, 0x000000008000808bULL, 0x800000000000008bULL, 0x8000000000008089ULL,
    0x8000000000008003ULL, 0x8000000000008002ULL, 0x8000000000000080ULL, 0x000000000000800aULL, 0x800000008000000aULL,
    0x8000000080008081ULL, 0x8000000000008080ULL, 0x0000000080000001ULL, 0x8000000080008008ULL,
};

// Rotation offsets and lane order of the combined rho and pi steps, walking the lanes from
// (1, 0) along pi's cycle.
constexpr std::array<int, 24> kRho = {1,  3,  6,  10, 15, 21, 28, 36, 45, 55, 2,  14,
                                      27, 41, 56, 8,  25, 43, 62, 18, 39, 61, 20, 44};
constexpr std::array<int, 24> kPi = {10, 7,  11, 17, 18, 3, 5,  16, 8,  21, 24, 4,
                                     15, 23, 19, 13, 12, 2, 20, 14, 22, 9,  6,  1};

}  // namespace

void Shake128::permute() {
  auto& a = state_;
  for (uint64_t rc : kRoundConstants) {
    // theta
    uint64_t c[5];
    for (int x = 0; x < 5; ++x) c[x] = a[x] ^ a[x + 5] ^ a[x + 10] ^ a[x + 15] ^ a[x + 20];
    for (int x = 0; x < 5; ++x) {
      uint64_t d = c[(x + 4) % 5] ^ std::rotl(c[(x + 1) % 5], 1);
      for (int y = 0; y < 25; y += 5) a[y + x] ^= d;
    }
    // rho and pi
    uint64_t carry = a[1];
    // Each lane's old value is saved before it is overwritten: lane 1 rotated by 1 goes to lane
    // 10, old lane 10 rotated by 3 to lane 7, and so on back to lane 1. Lane 0 is not in the cycle
    // and stays put.
    for (int i = 0; i < 24; ++i) {
      uint64_t t = a[kPi[i]];
      a[kPi[i]] = std::rotl(carry, kRho[i]);
      carry = t;
    }
    // chi
    for (int y = 0; y < 25; y += 5) {
      uint64_t row[5];
      // The row is copied first because each new lane needs its neighbours' old values.
      for (int x = 0; x < 5; ++x) row[x] = a[y + x];
      for (int x = 0; x < 5; ++x) a[y + x] = row[x] ^ (~row[(x + 1) % 5] & row[(x + 2) % 5]);
    }
    // iota
    a[0] ^= rc;
  }
}

Shake128::Shake128(std::span<const uint8_t> input) {
  size_t at = 0;
  for (uint8_t b : input) {
    state_[at / 8] ^= uint64_t{b} << (8 * (at % 8));
    // An input of exactly 168 bytes permutes here and returns to 0, so the padding gets a block of
    // its own.
    if (++at == kRate) {
      permute();
      at = 0;
    }
  }
  // The SHAKE domain bits 1111 then the final bit of pad10*1.
  state_[at / 8] ^= uint64_t{0x1F} << (8 * (at % 8));
  // With 167 bytes in the block both padding values fall in the last byte, which is XORed with
  // 0x9F.
  state_[(kRate - 1) / 8] ^= uint64_t{0x80} << (8 * ((kRate - 1) % 8));
  permute();
  pos_ = 0;
}

void Shake128::Squeeze(std::span<uint8_t> out) {
  for (auto& b : out) {
    if (pos_ == kRate) {
      permute();
      pos_ = 0;
    }
    b = byteAt(pos_++);
  }
}

uint16_t Shake128::Next16() {
  uint8_t b[2];
  Squeeze(b);
  return static_cast<uint16_t>(b[0] << 8 | b[1]);
}

}  // namespace core::common::crypto
