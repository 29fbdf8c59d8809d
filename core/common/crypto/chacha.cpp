#include "core/common/crypto/chacha.hpp"

#include <gcrypt.h>

#include <cstring>

namespace core::common::crypto {

namespace {

// The library wants to be told once, before any use, that the process set it up; it then needs
// no secure memory of its own (a key lives in the handle, which it wipes when it is closed).
bool ready() {
  static const bool ok = [] {
    if (gcry_check_version(GCRYPT_VERSION) == nullptr) return false;
    if (!gcry_control(GCRYCTL_INITIALIZATION_FINISHED_P)) {
      gcry_control(GCRYCTL_DISABLE_SECMEM, 0);
      gcry_control(GCRYCTL_INITIALIZATION_FINISHED, 0);
    }
    return true;
  }();
  return ok;
}

class gcryptChaCha final : public AEAD {
 public:
  explicit gcryptChaCha(gcry_cipher_hd_t h) : h_(h) {}
  ~gcryptChaCha() override { gcry_cipher_close(h_); }
  gcryptChaCha(const gcryptChaCha&) = delete;
  gcryptChaCha& operator=(const gcryptChaCha&) = delete;

  size_t NonceSize() const override { return 12; }

  Status Rekey(std::span<const uint8_t> key) override {
    if (key.size() != 32 || gcry_cipher_setkey(h_, key.data(), key.size()) != 0) {
      return Fail("chacha20poly1305: bad key length");
    }
    return {};
  }

  void Seal(uint8_t* dst, const uint8_t* nonce, std::span<const uint8_t> src) override {
    const size_t n = src.size();
    if (gcry_cipher_setiv(h_, nonce, 12) != 0 || gcry_cipher_final(h_) != 0 ||
        (n > 0 && gcry_cipher_encrypt(h_, dst, n, in(dst, src.data()), inLen(dst, src.data(), n)) != 0) ||
        gcry_cipher_gettag(h_, dst + n, kTagSize) != 0) {
      std::abort();  // sealing cannot fail with a valid key and nonce
    }
  }

  bool Open(uint8_t* dst, const uint8_t* nonce, std::span<const uint8_t> src) override {
    if (src.size() < kTagSize) return false;
    const size_t n = src.size() - kTagSize;
    // The tag is kept before the decryption, which may run in place over it.
    uint8_t want[kTagSize];
    std::memcpy(want, src.data() + n, kTagSize);
    if (gcry_cipher_setiv(h_, nonce, 12) != 0 || gcry_cipher_final(h_) != 0 ||
        (n > 0 && gcry_cipher_decrypt(h_, dst, n, in(dst, src.data()), inLen(dst, src.data(), n)) != 0)) {
      return false;
    }
    return gcry_cipher_checktag(h_, want, kTagSize) == 0;  // compares in constant time
  }

 private:
  // The library works in place when given no input (a null pointer and a length of 0); the same
  // buffer given as both is not promised to work.
  static const uint8_t* in(const uint8_t* dst, const uint8_t* src) { return src == dst ? nullptr : src; }
  static size_t inLen(const uint8_t* dst, const uint8_t* src, size_t n) { return src == dst ? 0 : n; }

  gcry_cipher_hd_t h_;
};

}  // namespace

AEADPtr NewGcryptChaCha20Poly1305(std::span<const uint8_t> key) {
  if (!ready() || key.size() != 32) return nullptr;
  gcry_cipher_hd_t h = nullptr;
  if (gcry_cipher_open(&h, GCRY_CIPHER_CHACHA20, GCRY_CIPHER_MODE_POLY1305, 0) != 0) return nullptr;
  auto a = std::make_unique<gcryptChaCha>(h);
  if (!a->Rekey(key)) return nullptr;
  return a;
}

}  // namespace core::common::crypto
