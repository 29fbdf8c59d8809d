// Digests, HMAC and HKDF through OpenSSL, and the cryptographic random source.
//
//   auto d = MD5(data);                                      // std::array<uint8_t, 16>
//   HKDFSHA1(secret, salt, "ss-subkey", out);                // out.size() bytes
//   if (!RandBytes(buf)) ...
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string_view>

#include "core/common/errors/errors.hpp"

namespace core::common::crypto {

std::array<uint8_t, 16> MD5(std::span<const uint8_t> in);
// MD5 of the concatenation of two parts.
std::array<uint8_t, 16> MD5(std::span<const uint8_t> a, std::span<const uint8_t> b);
std::array<uint8_t, 20> SHA1(std::span<const uint8_t> in);
std::array<uint8_t, 32> SHA256(std::span<const uint8_t> in);
std::array<uint8_t, 16> HMACMD5(std::span<const uint8_t> key, std::span<const uint8_t> in);
std::array<uint8_t, 20> HMACSHA1(std::span<const uint8_t> key, std::span<const uint8_t> in);

// RFC 5869 with SHA-1 (extract, then expand to out.size() bytes, at most 255 * 20).
void HKDFSHA1(std::span<const uint8_t> secret, std::span<const uint8_t> salt, std::string_view info,
              std::span<uint8_t> out);

// Fills buf from the cryptographic random source; fails when the source does.
Status RandBytes(std::span<uint8_t> buf);

// The bytes of a text (no copy).
inline std::span<const uint8_t> Bytes(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

}  // namespace core::common::crypto
