// The small primitives the ShadowsocksR plugins share: digests, checksums and the xorshift128+
// generator with which both ends derive the same padding lengths.
//
//   XorShift128Plus r; r.InitFromBinAndLength(lastDigest, n);  auto pad = r.Next() % 1021;
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <vector>

namespace core::transport::ssr::tools {

std::array<uint8_t, 16> HmacMD5(std::span<const uint8_t> key, std::span<const uint8_t> data);
std::array<uint8_t, 20> HmacSHA1(std::span<const uint8_t> key, std::span<const uint8_t> data);
std::array<uint8_t, 16> MD5Sum(std::span<const uint8_t> data);
std::array<uint8_t, 20> SHA1Sum(std::span<const uint8_t> data);
uint32_t CRC32(std::span<const uint8_t> data);
uint32_t Adler32(std::span<const uint8_t> data);

class XorShift128Plus {
 public:
  uint64_t Next();
  // s0, s1 from the first 16 bytes, little-endian (a shorter seed is padded with zeros).
  void InitFromBin(std::span<const uint8_t> seed);
  // Writes length (16 bits, little-endian) into the seed's first two bytes, seeds from it and
  // discards four outputs.
  void InitFromBinAndLength(std::span<uint8_t> seed, size_t length);
  uint64_t S0() const { return s0_; }
  uint64_t S1() const { return s1_; }

 private:
  uint64_t s0_ = 0, s1_ = 0;
};

void PutU16LE(uint8_t* p, uint16_t v);
void PutU32LE(uint8_t* p, uint32_t v);
uint16_t U16LE(const uint8_t* p);
uint32_t U32LE(const uint8_t* p);

// A uniform number from 0 to n (inclusive) from the process-wide disguise generator.
uint32_t RandIntn(uint32_t n);
// Random bytes for padding from the cryptographic source.
void RandBytes(std::span<uint8_t> out);

}  // namespace core::transport::ssr::tools
