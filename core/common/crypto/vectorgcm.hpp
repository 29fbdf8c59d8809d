// AES-GCM through Intel's multi-buffer crypto library. On processors with vector AES
// (VAES with AVX-512) it runs a 16 KiB record about four times faster than OpenSSL 3.0, whose
// AES-GCM code is still one block per instruction; on the older AES-NI processors it is about as
// fast, with a fifth of OpenSSL's cost per call (which the 2-byte length records of Shadowsocks
// pay). Where the processor has vector AES without AVX-512, the library runs its AVX2 code, and
// our own 256-bit vector AES (vaesgcm.hpp) is faster. NewAEAD takes the best available.
#pragma once

#include <span>

#include "core/common/crypto/cipher.hpp"

namespace core::common::crypto {

// An AES-GCM AEAD for a 16, 24 or 32-byte key with 12-byte nonces on the fastest vector code for
// this processor, or nullptr where it has no AES instructions (OpenSSL's then serves).
AEADPtr NewVectorAESGCM(std::span<const uint8_t> key);

// The same on the multi-buffer library alone, or nullptr where it finds no AES instructions on
// this processor (or was not built in).
AEADPtr NewMultiBufferAESGCM(std::span<const uint8_t> key);

}  // namespace core::common::crypto
