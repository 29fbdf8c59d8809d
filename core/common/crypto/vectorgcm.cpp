#include "core/common/crypto/vectorgcm.hpp"

#include "core/common/crypto/vaesgcm.hpp"

#ifdef VORLA_HAVE_IPSEC_MB
#include <intel-ipsec-mb.h>
#include <openssl/crypto.h>
#include <sodium.h>

#include <cstring>
#endif

namespace core::common::crypto {

#ifdef VORLA_HAVE_IPSEC_MB
namespace {

// The library's manager holds the function table of the best code for this processor. It is
// only read after set-up (the one-shot GCM calls touch nothing but the key and context they
// are given), so one serves every thread; it lives as long as the process.
const IMB_MGR* manager() {
  static const IMB_MGR* const m = []() -> const IMB_MGR* {
    IMB_MGR* mgr = alloc_mb_mgr(0);
    if (mgr == nullptr) return nullptr;
    IMB_ARCH arch = IMB_ARCH_NONE;
    init_mb_mgr_auto(mgr, &arch);
    // Without AES instructions the library falls back to table code slower than OpenSSL's.
    if (imb_get_errno(mgr) != 0 || arch < IMB_ARCH_SSE) {
      free_mb_mgr(mgr);
      return nullptr;
    }
    return mgr;
  }();
  return m;
}

class vectorAESGCM final : public AEAD {
 public:
  vectorAESGCM(aes_gcm_pre_t pre, aes_gcm_enc_dec_t enc, aes_gcm_enc_dec_t dec) : pre_(pre), enc_(enc), dec_(dec) {}
  ~vectorAESGCM() override {
    sodium_memzero(&key_, sizeof key_);
    sodium_memzero(&ctx_, sizeof ctx_);
  }
  size_t NonceSize() const override { return 12; }

  Status Rekey(std::span<const uint8_t> key) override {
    pre_(key.data(), &key_);
    return {};
  }

  void Seal(uint8_t* dst, const uint8_t* nonce, std::span<const uint8_t> src) override {
    // The library refuses (and writes nothing) for a null buffer, even of length 0.
    const uint8_t* in = src.empty() ? dst : src.data();
    enc_(&key_, &ctx_, dst, in, src.size(), nonce, nullptr, 0, dst + src.size(), kTagSize);
  }

  bool Open(uint8_t* dst, const uint8_t* nonce, std::span<const uint8_t> src) override {
    if (src.size() < kTagSize) return false;
    size_t n = src.size() - kTagSize;
    // The tag is kept before the decryption, which may run in place over it.
    uint8_t want[kTagSize], got[kTagSize];
    std::memcpy(want, src.data() + n, kTagSize);
    uint8_t spare = 0;
    dec_(&key_, &ctx_, n > 0 ? dst : &spare, n > 0 ? src.data() : &spare, n, nonce, nullptr, 0, got, kTagSize);
    return CRYPTO_memcmp(want, got, kTagSize) == 0;
  }

 private:
  aes_gcm_pre_t pre_;
  aes_gcm_enc_dec_t enc_, dec_;
  gcm_key_data key_{};
  gcm_context_data ctx_{};
};

}  // namespace

AEADPtr NewMultiBufferAESGCM(std::span<const uint8_t> key) {
  const IMB_MGR* m = manager();
  if (m == nullptr) return nullptr;
  AEADPtr a;
  switch (key.size()) {
    case 16:
      a = std::make_unique<vectorAESGCM>(m->gcm128_pre, m->gcm128_enc, m->gcm128_dec);
      break;
    case 24:
      a = std::make_unique<vectorAESGCM>(m->gcm192_pre, m->gcm192_enc, m->gcm192_dec);
      break;
    case 32:
      a = std::make_unique<vectorAESGCM>(m->gcm256_pre, m->gcm256_enc, m->gcm256_dec);
      break;
    default:
      return nullptr;
  }
  (void)a->Rekey(key);
  return a;
}

AEADPtr NewVectorAESGCM(std::span<const uint8_t> key) {
  // The library's AVX-512 code (with vector AES where there is) is the fastest where it runs;
  // below that, ours on 256-bit vector AES is about twice its AVX2 code.
  const IMB_MGR* m = manager();
  if (m == nullptr || m->used_arch < IMB_ARCH_AVX512) {
    if (AEADPtr v = NewVAESGCM(key)) return v;
  }
  return NewMultiBufferAESGCM(key);
}

#else

AEADPtr NewMultiBufferAESGCM(std::span<const uint8_t>) { return nullptr; }
AEADPtr NewVectorAESGCM(std::span<const uint8_t> key) { return NewVAESGCM(key); }

#endif

}  // namespace core::common::crypto
