// AES-GCM on 256-bit vector AES and carry-less multiplication (VAES and VPCLMULQDQ with AVX2),
// for the processors that have those without AVX-512 (AMD's Zen 3 and later, Intel's since Alder
// Lake): there the multi-buffer library runs its one-block-per-instruction code, about half as
// fast. Sixteen blocks go through the AES rounds at once, two to a register, and their GHASH is
// reduced once per sixteen.
#pragma once

#include <span>

#include "core/common/crypto/cipher.hpp"

namespace core::common::crypto {

// Whether this processor (and its operating system) runs the code below.
bool HaveVAESGCM();

// An AES-GCM AEAD for a 16, 24 or 32-byte key with 12-byte nonces, or nullptr without the
// instructions or for another key length.
AEADPtr NewVAESGCM(std::span<const uint8_t> key);

}  // namespace core::common::crypto
