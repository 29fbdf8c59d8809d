// Symmetric ciphers for the proxy protocols: AEAD objects that seal and open with a nonce, and
// keystream ciphers that XOR. AES-GCM runs on the fastest vector code for the processor where it
// has AES instructions (vectorgcm.hpp), on OpenSSL elsewhere; ChaCha20-Poly1305 on libgcrypt
// (chacha.hpp); the other AES modes and the ChaCha20 stream ciphers on OpenSSL, XChaCha20 keys
// come from libsodium's HChaCha20, RC4 is our own.
//
//   auto aead = NewAEAD(AEADKind::AES128GCM, key);            // Result<std::unique_ptr<AEAD>>
//   (*aead)->Seal(out, nonce, plain);                          // out: plain.size() + 16 bytes
//   if (!(*aead)->Open(plain, nonce, sealed)) ...              // false: forged or damaged
//   auto s = NewStream(StreamKind::AES128CFB, key, iv, true);  // Result<std::unique_ptr<Stream>>
//   (*s)->XORKeyStream(dst, src);
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "core/common/errors/errors.hpp"

namespace core::common::crypto {

enum class AEADKind { AESGCM, ChaCha20Poly1305, XChaCha20Poly1305 };

inline constexpr size_t kTagSize = 16;

// An AEAD with a fixed key. Seal and Open may work in place (dst == src). One object serves
// one task at a time.
class AEAD {
 public:
  virtual ~AEAD() = default;
  virtual size_t NonceSize() const = 0;
  size_t Overhead() const { return kTagSize; }
  // dst receives src.size() + 16 bytes: the ciphertext, then the tag.
  virtual void Seal(uint8_t* dst, const uint8_t* nonce, std::span<const uint8_t> src) = 0;
  // src is ciphertext and tag; dst receives src.size() - 16 bytes. False when the tag does not
  // match (dst then holds garbage) or src is shorter than the tag.
  virtual bool Open(uint8_t* dst, const uint8_t* nonce, std::span<const uint8_t> src) = 0;
  // Replaces the key (same length), keeping the object's buffers: for per-packet subkeys.
  virtual Status Rekey(std::span<const uint8_t> key) = 0;
};
using AEADPtr = std::unique_ptr<AEAD>;

// AES-GCM takes 16, 24 or 32 key bytes ("crypto/aes: invalid key size N" otherwise); the
// ChaCha20 forms take 32 ("chacha20poly1305: bad key length").
Result<AEADPtr> NewAEAD(AEADKind kind, std::span<const uint8_t> key);

// A keystream cipher: the stream continues across calls.
class Stream {
 public:
  virtual ~Stream() = default;
  // dst and src have the same length and may be the same buffer.
  virtual void XORKeyStream(uint8_t* dst, const uint8_t* src, size_t n) = 0;
};
using StreamPtr = std::unique_ptr<Stream>;

enum class StreamKind {
  AESCFB,        // full-block CFB; the IV is the first feedback block (16 bytes)
  AESCTR,        // the IV is the first counter block, a 128-bit big-endian counter
  ChaCha20,      // 8-byte nonce, 64-bit block counter from 0
  ChaCha20IETF,  // 12-byte nonce, 32-bit block counter from 0
  XChaCha20,     // 24-byte nonce
  RC4,           // the key alone, any length 1..256; no IV
};

// encrypt matters for CFB only. Fails for a key or IV of the wrong size.
Result<StreamPtr> NewStream(StreamKind kind, std::span<const uint8_t> key, std::span<const uint8_t> iv, bool encrypt);

// One AES block at a time (ECB), for headers that are a single block.
class AESBlock {
 public:
  virtual ~AESBlock() = default;
  virtual void Encrypt(uint8_t block[16]) = 0;
  virtual void Decrypt(uint8_t block[16]) = 0;
};
Result<std::unique_ptr<AESBlock>> NewAESBlock(std::span<const uint8_t> key);

// The error text of an AES key of the wrong length.
Error aesKeySizeError(size_t n);

}  // namespace core::common::crypto
