// ChaCha20-Poly1305 (IETF, 12-byte nonces) on libgcrypt, whose AVX2 and AVX-512 code runs the
// ChaCha20 blocks and the Poly1305 sums stitched together: a 16 KiB record in about three
// quarters of the time OpenSSL 3.0 takes, which runs the two apart, and a two-byte Shadowsocks
// length in about half.
#pragma once

#include <span>

#include "core/common/crypto/cipher.hpp"

namespace core::common::crypto {

// For a 32-byte key, or nullptr where the library refuses (it is not usable in this process).
AEADPtr NewGcryptChaCha20Poly1305(std::span<const uint8_t> key);

}  // namespace core::common::crypto
