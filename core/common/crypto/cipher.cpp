/*
 * Factories check key and IV lengths, then pick an implementation for AEAD records, running
 * keystreams or single AES blocks. NewAEAD takes an accelerated object when its maker returns one,
 * and otherwise builds one over OpenSSL or libsodium and keys it through Rekey before handing it
 * out. An AEAD object takes a nonce with each call, whereas a stream object keeps its position, so
 * its calls must follow the order of the data. Wrong lengths and refused setups come back as
 * errors, a failed Open returns false, and an OpenSSL failure while sealing, streaming or running
 * a block aborts the process.
 */
#include "core/common/crypto/cipher.hpp"

#include <array>
#include <cstdlib>
#include <cstring>

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <sodium.h>

#include "core/common/crypto/chacha.hpp"
#include "core/common/crypto/evp.hpp"
#include "core/common/crypto/vectorgcm.hpp"
#include "core/common/format/format.hpp"

namespace core::common::crypto {
namespace {

struct CtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using Ctx = std::unique_ptr<EVP_CIPHER_CTX, CtxFree>;

// Returns nullptr for any other length, which NewAEAD turns into the key size error before it
// tries an implementation.
const EVP_CIPHER* aesGCM(size_t keyLen) {
  switch (keyLen) {
    case 16:
      return FetchedCipher(CipherName::AES128GCM);
    case 24:
      return FetchedCipher(CipherName::AES192GCM);
    case 32:
      return FetchedCipher(CipherName::AES256GCM);
    default:
      return nullptr;
  }
}

// AES-GCM and ChaCha20-Poly1305 with a 12-byte nonce. The cipher is bound to the contexts once and
// the key schedule made once per key; each operation only sets the nonce. The tag goes in and out
// through the provider's parameters directly: the generic control call builds them and walks a
// longer switch on every record.
class evpAEAD final : public AEAD {
 public:
  evpAEAD(const EVP_CIPHER* cipher, bool splitTail)
      : splitTail_(splitTail), seal_(EVP_CIPHER_CTX_new()), open_(EVP_CIPHER_CTX_new()) {
    // Only the cipher and the direction are set here. The object has no key until Rekey runs, so
    // Rekey must come before the first Seal or Open.
    if (!seal_ || !open_ || EVP_CipherInit_ex(seal_.get(), cipher, nullptr, nullptr, nullptr, 1) != 1 ||
        EVP_CipherInit_ex(open_.get(), cipher, nullptr, nullptr, nullptr, 0) != 1) {
      std::abort();  // out of memory, or a cipher the library itself handed out refused
    }
  }
  size_t NonceSize() const override { return 12; }

  // Passing no cipher keeps the one bound by the constructor, and passing no nonce leaves that to
  // each operation. Both contexts must get the same key, or the object could not open what it
  // sealed. The length is not checked here: key must hold as many bytes as the bound cipher reads.
  Status Rekey(std::span<const uint8_t> key) override {
    if (EVP_CipherInit_ex(seal_.get(), nullptr, nullptr, key.data(), nullptr, 1) != 1 ||
        EVP_CipherInit_ex(open_.get(), nullptr, nullptr, key.data(), nullptr, 0) != 1) {
      return Fail("crypto: cipher setup failed");
    }
    return {};
  }

  void Seal(uint8_t* dst, const uint8_t* nonce, std::span<const uint8_t> src) override {
    EVP_CIPHER_CTX* c = seal_.get();
    uint8_t* tag = dst + src.size();
    int len = 0;
    OSSL_PARAM params[] = {OSSL_PARAM_construct_octet_string(OSSL_CIPHER_PARAM_AEAD_TAG, tag, kTagSize),
                           OSSL_PARAM_construct_end()};
    // The order matters: the nonce starts a new message under the kept key, the update writes the
    // ciphertext, and the tag can be read only after the final step. That step adds no bytes for
    // these ciphers, so the tag lands right behind the ciphertext through params.
    if (EVP_CipherInit_ex(c, nullptr, nullptr, nullptr, nonce, 1) != 1 || !update(c, dst, src.data(), src.size()) ||
        EVP_CipherFinal_ex(c, tag, &len) != 1 || EVP_CIPHER_CTX_get_params(c, params) != 1) {
      std::abort();  // sealing cannot fail with a valid key and nonce
    }
  }

  bool Open(uint8_t* dst, const uint8_t* nonce, std::span<const uint8_t> src) override {
    if (src.size() < kTagSize) return false;
    EVP_CIPHER_CTX* c = open_.get();
    size_t n = src.size() - kTagSize;
    // The tag is copied first: with dst == src the decryption overwrites nothing of it, but the
    // library wants it set before the final step anyway.
    uint8_t tag[kTagSize];
    std::memcpy(tag, src.data() + n, kTagSize);
    OSSL_PARAM params[] = {OSSL_PARAM_construct_octet_string(OSSL_CIPHER_PARAM_AEAD_TAG, tag, kTagSize),
                           OSSL_PARAM_construct_end()};
    int len = 0;
    if (EVP_CipherInit_ex(c, nullptr, nullptr, nullptr, nonce, 0) != 1) return false;
    if (!update(c, dst, src.data(), n)) return false;
    if (EVP_CIPHER_CTX_set_params(c, params) != 1) return false;
    // The final step compares the tags and fails on a mismatch. By then the plaintext is already
    // in dst, so a caller must not use dst after false.
    return EVP_CipherFinal_ex(c, dst + n, &len) == 1;
  }

 private:
  // Poly1305's widest code runs a long message at about three quarters of its speed when it ends
  // 64 or more bytes past a multiple of 128 (the largest Shadowsocks payload, 16383 bytes, does);
  // fed that multiple first and the rest after, the same bytes go through at full speed.
  bool update(EVP_CIPHER_CTX* c, uint8_t* dst, const uint8_t* src, size_t n) const {
    // An empty message skips the update, so src may be null here; the final step still yields a
    // tag.
    if (n == 0) return true;
    size_t head = n;
    // Clearing the low seven bits rounds down to a multiple of 128. For n = 16383 the remainder is
    // 127, so 16256 bytes go first and 127 after; for n = 2111 the remainder is 63 and all goes in
    // one call. The split does not change the output, because the context carries its state from
    // one update to the next.
    if (splitTail_ && n >= 2048 && n % 128 >= 64) head = n & ~size_t{127};
    int len = 0;
    if (EVP_CipherUpdate(c, dst, &len, src, static_cast<int>(head)) != 1) return false;
    return head == n || EVP_CipherUpdate(c, dst + head, &len, src + head, static_cast<int>(n - head)) == 1;
  }

  // Set for ChaCha20-Poly1305 and left off for AES-GCM.
  bool splitTail_;
  // One context per direction lets Seal and Open alternate without setting up the key again.
  Ctx seal_;
  Ctx open_;
};

class xchachaAEAD final : public AEAD {
 public:
  size_t NonceSize() const override { return 24; }
  // Copies exactly 32 bytes whatever key.size() says, so the caller must have checked the length,
  // as NewAEAD does.
  Status Rekey(std::span<const uint8_t> key) override {
    std::memcpy(key_.data(), key.data(), key_.size());
    return {};
  }
  void Seal(uint8_t* dst, const uint8_t* nonce, std::span<const uint8_t> src) override {
    // The detached form takes the tag's address separately; pointing it just past the ciphertext
    // gives the layout that Open expects. The null and zero arguments mean no additional data.
    crypto_aead_xchacha20poly1305_ietf_encrypt_detached(dst, dst + src.size(), nullptr, src.data(), src.size(), nullptr,
                                                        0, nullptr, nonce, key_.data());
  }
  bool Open(uint8_t* dst, const uint8_t* nonce, std::span<const uint8_t> src) override {
    if (src.size() < kTagSize) return false;
    size_t n = src.size() - kTagSize;
    uint8_t tag[kTagSize];
    std::memcpy(tag, src.data() + n, kTagSize);
    return crypto_aead_xchacha20poly1305_ietf_decrypt_detached(dst, nullptr, src.data(), n, tag, nullptr, 0, nonce,
                                                               key_.data()) == 0;
  }
  // A plain memset on a dying object may be optimized away; sodium_memzero is not.
  ~xchachaAEAD() override { sodium_memzero(key_.data(), key_.size()); }

 private:
  std::array<uint8_t, 32> key_{};
};

class evpStream final : public Stream {
 public:
  explicit evpStream(Ctx ctx) : ctx_(std::move(ctx)) {}
  void XORKeyStream(uint8_t* dst, const uint8_t* src, size_t n) override {
    // Updates are cut to what an int can count.
    while (n > 0) {
      // For 2.5 GiB this makes steps of 1, 1 and 0.5 GiB. The context keeps the keystream
      // position, so the cuts do not show in the output.
      int step = static_cast<int>(std::min<size_t>(n, 1 << 30));
      int len = 0;
      if (EVP_CipherUpdate(ctx_.get(), dst, &len, src, step) != 1) std::abort();
      dst += step;
      src += step;
      n -= static_cast<size_t>(step);
    }
  }

 private:
  Ctx ctx_;
};

class rc4Stream final : public Stream {
 public:
  // Key scheduling starts from the identity permutation and swaps entries under control of the
  // key, which repeats when shorter than 256 bytes. The key must not be empty, since its size is
  // the divisor below; NewStream ensures that.
  explicit rc4Stream(std::span<const uint8_t> key) {
    for (int k = 0; k < 256; ++k) s_[k] = static_cast<uint8_t>(k);
    uint8_t j = 0;
    for (int k = 0; k < 256; ++k) {
      // The cast keeps the sum modulo 256, so the index stays inside s_.
      j = static_cast<uint8_t>(j + s_[k] + key[k % key.size()]);
      std::swap(s_[k], s_[j]);
    }
  }
  ~rc4Stream() override { sodium_memzero(s_, sizeof s_); }
  void XORKeyStream(uint8_t* dst, const uint8_t* src, size_t n) override {
    uint8_t i = i_, j = j_;
    for (size_t k = 0; k < n; ++k) {
      i = static_cast<uint8_t>(i + 1);
      j = static_cast<uint8_t>(j + s_[i]);
      std::swap(s_[i], s_[j]);
      // src[k] is read before dst[k] is written, so both may be the same buffer. The index is
      // again reduced modulo 256: entries 200 and 100 select s_[44].
      dst[k] = src[k] ^ s_[static_cast<uint8_t>(s_[i] + s_[j])];
    }
    i_ = i;
    j_ = j;
  }

 private:
  uint8_t s_[256];
  // Saved at the end of each call, so the next one continues the keystream where this one stopped.
  uint8_t i_ = 0, j_ = 0;
};

// The IV comes as a bare pointer, so the caller must have checked that it holds what the cipher
// reads, 16 bytes for the ciphers NewStream passes. On failure the context is freed by its owner,
// ctx.
Result<StreamPtr> evpStreamOf(const EVP_CIPHER* cipher, std::span<const uint8_t> key, const uint8_t* iv, bool encrypt) {
  Ctx ctx(EVP_CIPHER_CTX_new());
  if (!ctx || EVP_CipherInit_ex(ctx.get(), cipher, nullptr, key.data(), iv, encrypt ? 1 : 0) != 1) {
    return Fail("crypto: cipher setup failed");
  }
  return std::make_unique<evpStream>(std::move(ctx));
}

class evpBlock final : public AESBlock {
 public:
  evpBlock(Ctx enc, Ctx dec) : enc_(std::move(enc)), dec_(std::move(dec)) {}
  void Encrypt(uint8_t block[16]) override { run(enc_.get(), block); }
  void Decrypt(uint8_t block[16]) override { run(dec_.get(), block); }

 private:
  static void run(EVP_CIPHER_CTX* c, uint8_t block[16]) {
    int len = 0;
    // ECB carries nothing from block to block, so the context serves call after call without a
    // final step. Any output length but 16 would mean the block was not fully replaced.
    if (EVP_CipherUpdate(c, block, &len, block, 16) != 1 || len != 16) std::abort();
  }
  Ctx enc_, dec_;
};

}  // namespace

Result<std::unique_ptr<AESBlock>> NewAESBlock(std::span<const uint8_t> key) {
  const EVP_CIPHER* c = nullptr;
  switch (key.size()) {
    case 16:
      c = FetchedCipher(CipherName::AES128ECB);
      break;
    case 24:
      c = FetchedCipher(CipherName::AES192ECB);
      break;
    case 32:
      c = FetchedCipher(CipherName::AES256ECB);
      break;
    default:
      return Fail(aesKeySizeError(key.size()));
  }
  Ctx enc(EVP_CIPHER_CTX_new()), dec(EVP_CIPHER_CTX_new());
  // Each direction gets its own context, because AES decryption needs a different setup from
  // encryption.
  if (!enc || !dec || EVP_CipherInit_ex(enc.get(), c, nullptr, key.data(), nullptr, 1) != 1 ||
      EVP_CipherInit_ex(dec.get(), c, nullptr, key.data(), nullptr, 0) != 1) {
    return Fail("crypto: cipher setup failed");
  }
  // With padding on, decryption would hold back the last full block until a final step; len would
  // then be 0 and run would abort.
  EVP_CIPHER_CTX_set_padding(enc.get(), 0);
  EVP_CIPHER_CTX_set_padding(dec.get(), 0);
  return std::make_unique<evpBlock>(std::move(enc), std::move(dec));
}

Error aesKeySizeError(size_t n) { return Errorf("crypto/aes: invalid key size %d", n); }

Result<AEADPtr> NewAEAD(AEADKind kind, std::span<const uint8_t> key) {
  // Runs once, on the first call, even with several threads. sodium_init returns 0 on success and
  // 1 when already set up, so both count as ready.
  static const bool sodiumReady = sodium_init() >= 0;
  if (!sodiumReady) return Fail("crypto: libsodium failed to start");
  AEADPtr a;
  switch (kind) {
    case AEADKind::AESGCM: {
      const EVP_CIPHER* c = aesGCM(key.size());
      if (c == nullptr) return Fail(aesKeySizeError(key.size()));
      // A null result means this path is not available, and the OpenSSL object below takes over.
      // An object returned here skips the Rekey at the end, so its maker must already have keyed
      // it.
      if (AEADPtr v = NewVectorAESGCM(key)) return v;
      a = std::make_unique<evpAEAD>(c, false);
      break;
    }
    case AEADKind::ChaCha20Poly1305:
      if (key.size() != 32) return Fail("chacha20poly1305: bad key length");
      if (AEADPtr g = NewGcryptChaCha20Poly1305(key)) return g;
      a = std::make_unique<evpAEAD>(FetchedCipher(CipherName::ChaCha20Poly1305), true);
      break;
    case AEADKind::XChaCha20Poly1305:
      if (key.size() != 32) return Fail("chacha20poly1305: bad key length");
      a = std::make_unique<xchachaAEAD>();
      break;
  }
  // Only the OpenSSL and libsodium objects built above reach this point, and they hold no usable
  // key until now.
  if (auto st = a->Rekey(key); !st) return Fail(st.error());
  return a;
}

Result<StreamPtr> NewStream(StreamKind kind, std::span<const uint8_t> key, std::span<const uint8_t> iv, bool encrypt) {
  // Checks the exact size before iv.data() is read by the fixed-length copies and by the cipher
  // setup.
  auto needIV = [&](size_t n) -> Status {
    if (iv.size() != n) return Fail(Errorf("crypto: invalid iv size %d", iv.size()));
    return {};
  };
  switch (kind) {
    case StreamKind::AESCFB:
    case StreamKind::AESCTR: {
      bool cfb = kind == StreamKind::AESCFB;
      const EVP_CIPHER* c = nullptr;
      switch (key.size()) {
        case 16:
          c = FetchedCipher(cfb ? CipherName::AES128CFB : CipherName::AES128CTR);
          break;
        case 24:
          c = FetchedCipher(cfb ? CipherName::AES192CFB : CipherName::AES192CTR);
          break;
        case 32:
          c = FetchedCipher(cfb ? CipherName::AES256CFB : CipherName::AES256CTR);
          break;
        default:
          return Fail(aesKeySizeError(key.size()));
      }
      if (auto st = needIV(16); !st) return Fail(st.error());
      // CFB feeds the ciphertext back, which is the output when encrypting and the input when
      // decrypting, so the direction counts. CTR XORs the same keystream both ways.
      return evpStreamOf(c, key, iv.data(), cfb ? encrypt : true);
    }
    case StreamKind::ChaCha20:
    case StreamKind::ChaCha20IETF:
    case StreamKind::XChaCha20: {
      if (key.size() != 32) return Fail("chacha20: wrong key size");
      // The library's 16-byte IV is state words 12..15: the block counter from 0, then the
      // nonce (8 bytes after a 64-bit counter, 12 after a 32-bit one).
      uint8_t state[16] = {};
      std::array<uint8_t, 32> subkey{};
      std::span<const uint8_t> k = key;
      if (kind == StreamKind::ChaCha20) {
        if (auto st = needIV(8); !st) return Fail(st.error());
        // Bytes 0..7 stay zero as the counter and the nonce fills 8..15. In the 12-byte form
        // below, only bytes 0..3 stay zero.
        std::memcpy(state + 8, iv.data(), 8);
      } else if (kind == StreamKind::ChaCha20IETF) {
        if (auto st = needIV(12); !st) return Fail(st.error());
        std::memcpy(state + 4, iv.data(), 12);
      } else {
        if (auto st = needIV(24); !st) return Fail(st.error());
        // The first 16 nonce bytes and the key make a subkey; the last 8 become the nonce of an
        // ordinary ChaCha20 stream under it.
        crypto_core_hchacha20(subkey.data(), iv.data(), key.data(), nullptr);
        std::memcpy(state + 8, iv.data() + 16, 8);
        k = subkey;
      }
      auto s = evpStreamOf(FetchedCipher(CipherName::ChaCha20), k, state, true);
      // k may still point into subkey, so the wipe has to wait until the cipher setup has read the
      // key.
      sodium_memzero(subkey.data(), subkey.size());
      return s;
    }
    case StreamKind::RC4:
      // The upper limit is the 256 steps of the key schedule, beyond which further key bytes would
      // not be read. iv and encrypt are ignored here.
      if (key.empty() || key.size() > 256) return Fail("crypto/rc4: invalid key size");
      return std::make_unique<rc4Stream>(key);
  }
  return Fail("crypto: unknown cipher");
}

}  // namespace core::common::crypto
