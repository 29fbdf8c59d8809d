// SHAKE128 (FIPS 202) as an endless stream: absorb the input once, then squeeze as many bytes
// as wanted, a few at a time. OpenSSL's XOF interface gives one output per hash; protocols that
// draw two bytes per record (VMess length masks) need the sponge itself.
//
//   Shake128 s(iv);                // absorbs iv and pads it
//   uint16_t mask = s.Next16();    // the next two bytes, big-endian
//   s.Squeeze(out);                // the next out.size() bytes
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace core::common::crypto {

class Shake128 {
 public:
  static constexpr size_t kRate = 168;  // bytes of the state read or written per permutation

  // The stream for this input.
  explicit Shake128(std::span<const uint8_t> input);

  void Squeeze(std::span<uint8_t> out);
  // The next two bytes as a big-endian number.
  uint16_t Next16();

 private:
  void permute();
  uint8_t byteAt(size_t i) const { return static_cast<uint8_t>(state_[i / 8] >> (8 * (i % 8))); }

  std::array<uint64_t, 25> state_{};
  size_t pos_ = 0;  // next byte of the rate to hand out
};

}  // namespace core::common::crypto
