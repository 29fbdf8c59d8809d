#include "core/common/crypto/hash.hpp"

#include <cstdlib>
#include <memory>
#include <cstring>

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include "core/common/crypto/evp.hpp"

namespace core::common::crypto {
namespace {

// The library's HMAC, fetched once.
EVP_MAC* hmacMAC() {
  static EVP_MAC* const mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
  return mac;
}

struct mdFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};

// One digest context per thread, reset by each init: a context made and freed per digest costs
// more than hashing the few dozen bytes of a key derivation step.
template <size_t N>
std::array<uint8_t, N> digest(const EVP_MD* md, std::span<const uint8_t> a, std::span<const uint8_t> b = {}) {
  thread_local std::unique_ptr<EVP_MD_CTX, mdFree> ctx(EVP_MD_CTX_new());
  std::array<uint8_t, N> out{};
  EVP_MD_CTX* c = ctx.get();
  if (c == nullptr || EVP_DigestInit_ex(c, md, nullptr) != 1 || EVP_DigestUpdate(c, a.data(), a.size()) != 1 ||
      EVP_DigestUpdate(c, b.data(), b.size()) != 1 || EVP_DigestFinal_ex(c, out.data(), nullptr) != 1) {
    std::abort();  // only out of memory gets here
  }
  return out;
}

struct macFree {
  void operator()(EVP_MAC_CTX* c) const { EVP_MAC_CTX_free(c); }
};
using macCtx = std::unique_ptr<EVP_MAC_CTX, macFree>;

// An HMAC context per thread and digest, its digest set once: each use only sets the key, where
// a one-shot HMAC() fetches the MAC and the digest by name again every time.
EVP_MAC_CTX* hmacContext(const EVP_MD* md) {
  struct slot {
    const EVP_MD* md;
    macCtx ctx;
  };
  thread_local std::array<slot, 3> slots{};
  for (auto& s : slots) {
    if (s.md == md) return s.ctx.get();
    if (s.md != nullptr) continue;
    macCtx c(EVP_MAC_CTX_new(hmacMAC()));
    OSSL_PARAM params[] = {
        OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, const_cast<char*>(EVP_MD_get0_name(md)), 0),
        OSSL_PARAM_construct_end()};
    if (!c || EVP_MAC_CTX_set_params(c.get(), params) != 1) std::abort();
    s = {md, std::move(c)};
    return s.ctx.get();
  }
  std::abort();  // more digests than slots: a programming error
}

template <size_t N>
std::array<uint8_t, N> hmac(const EVP_MD* md, std::span<const uint8_t> key, std::span<const uint8_t> in) {
  std::array<uint8_t, N> out{};
  static const uint8_t empty = 0;
  EVP_MAC_CTX* c = hmacContext(md);
  size_t len = 0;
  if (EVP_MAC_init(c, key.empty() ? &empty : key.data(), key.size(), nullptr) != 1 ||
      EVP_MAC_update(c, in.data(), in.size()) != 1 || EVP_MAC_final(c, out.data(), &len, out.size()) != 1 || len != N) {
    std::abort();
  }
  return out;
}

}  // namespace

std::array<uint8_t, 16> MD5(std::span<const uint8_t> in) { return digest<16>(FetchedDigest(DigestName::MD5), in); }
std::array<uint8_t, 16> MD5(std::span<const uint8_t> a, std::span<const uint8_t> b) {
  return digest<16>(FetchedDigest(DigestName::MD5), a, b);
}
std::array<uint8_t, 20> SHA1(std::span<const uint8_t> in) { return digest<20>(FetchedDigest(DigestName::SHA1), in); }
std::array<uint8_t, 32> SHA256(std::span<const uint8_t> in) {
  return digest<32>(FetchedDigest(DigestName::SHA256), in);
}
std::array<uint8_t, 16> HMACMD5(std::span<const uint8_t> key, std::span<const uint8_t> in) {
  return hmac<16>(FetchedDigest(DigestName::MD5), key, in);
}
std::array<uint8_t, 20> HMACSHA1(std::span<const uint8_t> key, std::span<const uint8_t> in) {
  return hmac<20>(FetchedDigest(DigestName::SHA1), key, in);
}

void HKDFSHA1(std::span<const uint8_t> secret, std::span<const uint8_t> salt, std::string_view info,
              std::span<uint8_t> out) {
  // Extract: PRK = HMAC(salt, secret); an absent salt is 20 zero bytes.
  static const uint8_t zeros[20] = {};
  auto prk = hmac<20>(FetchedDigest(DigestName::SHA1), salt.empty() ? std::span<const uint8_t>(zeros) : salt, secret);
  // Expand: T(i) = HMAC(PRK, T(i-1) | info | i).
  uint8_t block[20 + 256 + 1];
  if (info.size() > 256 || out.size() > 255 * 20) std::abort();  // fixed by the callers
  std::array<uint8_t, 20> t{};
  size_t tLen = 0;
  size_t pos = 0;
  for (uint8_t i = 1; pos < out.size(); ++i) {
    std::memcpy(block, t.data(), tLen);
    std::memcpy(block + tLen, info.data(), info.size());
    block[tLen + info.size()] = i;
    t = hmac<20>(FetchedDigest(DigestName::SHA1), prk, {block, tLen + info.size() + 1});
    tLen = 20;
    size_t n = std::min(out.size() - pos, t.size());
    std::memcpy(out.data() + pos, t.data(), n);
    pos += n;
  }
}

Status RandBytes(std::span<uint8_t> buf) {
  if (buf.empty()) return {};
  if (RAND_bytes(buf.data(), static_cast<int>(buf.size())) != 1) return Fail("crypto: random source failed");
  return {};
}

}  // namespace core::common::crypto
