/*
 * Wraps digest, checksum and random primitives behind span-based functions, next to a seedable
 * xorshift128+ generator. Seeding writes two little-endian 64-bit words into its state, and Next
 * then advances that state, so equal seeds give equal sequences. RandIntn and RandBytes draw from
 * other sources and cannot be replayed from a seed.
 */
#include "core/transport/ssr/tools/tools.hpp"

#include <cstring>
#include <mutex>
#include <random>

#include <zlib.h>

#include "core/common/crypto/hash.hpp"

namespace core::transport::ssr::tools {

namespace crypto = common::crypto;

std::array<uint8_t, 16> HmacMD5(std::span<const uint8_t> key, std::span<const uint8_t> data) {
  return crypto::HMACMD5(key, data);
}
std::array<uint8_t, 20> HmacSHA1(std::span<const uint8_t> key, std::span<const uint8_t> data) {
  return crypto::HMACSHA1(key, data);
}
std::array<uint8_t, 16> MD5Sum(std::span<const uint8_t> data) { return crypto::MD5(data); }
std::array<uint8_t, 20> SHA1Sum(std::span<const uint8_t> data) { return crypto::SHA1(data); }

uint32_t CRC32(std::span<const uint8_t> data) {
  return static_cast<uint32_t>(crc32(0, data.data(), static_cast<uInt>(data.size())));
}
uint32_t Adler32(std::span<const uint8_t> data) {
  return static_cast<uint32_t>(adler32(1, data.data(), static_cast<uInt>(data.size())));
}

uint64_t XorShift128Plus::Next() {
  uint64_t x = s0_, y = s1_;
  s0_ = y;
  // Unsigned arithmetic wraps at 64 bits. From state (1, 0), x becomes 0x800001, then 0x800041,
  // which is both the new s1_ and the result.
  x ^= x << 23;
  x ^= y ^ (x >> 17) ^ (y >> 26);
  s1_ = x;
  return x + y;
}

void XorShift128Plus::InitFromBin(std::span<const uint8_t> seed) {
  uint8_t full[16] = {};
  std::memcpy(full, seed.data(), std::min<size_t>(seed.size(), 16));
  s0_ = 0;
  s1_ = 0;
  // Counting down shifts the highest byte in first, so full[0] ends up lowest: bytes 01 02 and six
  // zeros give 0x0201.
  for (int i = 7; i >= 0; --i) s0_ = s0_ << 8 | full[i];
  for (int i = 15; i >= 8; --i) s1_ = s1_ << 8 | full[i];
}

void XorShift128Plus::InitFromBinAndLength(std::span<uint8_t> seed, size_t length) {
  uint8_t full[16] = {};
  std::memcpy(full, seed.data(), std::min<size_t>(seed.size(), 16));
  // The cast keeps the low 16 bits, so 65537 is stored as 1.
  PutU16LE(full, static_cast<uint16_t>(length));
  // The caller's buffer changes too, unless it is shorter than two bytes.
  if (seed.size() >= 2) PutU16LE(seed.data(), static_cast<uint16_t>(length));
  InitFromBin(full);
  for (int i = 0; i < 4; ++i) (void)Next();
}

void PutU16LE(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
}
void PutU32LE(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
uint16_t U16LE(const uint8_t* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }
uint32_t U32LE(const uint8_t* p) {
  // Each byte is widened before its shift; as a signed int, p[3] << 24 could reach the sign bit.
  return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}

uint32_t RandIntn(uint32_t n) {
  // One engine per thread, seeded at that thread's first call, so no lock is needed.
  thread_local std::mt19937 rng(static_cast<unsigned>(std::random_device{}()));
  return std::uniform_int_distribution<uint32_t>(0, n)(rng);
}

void RandBytes(std::span<uint8_t> out) {
  if (!crypto::RandBytes(out)) {
    // Reached when the cryptographic source reports failure; the bound is inclusive, so 255 covers
    // each byte value.
    for (auto& b : out) b = static_cast<uint8_t>(RandIntn(255));
  }
}

}  // namespace core::transport::ssr::tools
