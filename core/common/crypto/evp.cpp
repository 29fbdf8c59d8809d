/*
 * Resolves each cipher and digest enumerator to an OpenSSL object that is looked up once and then
 * shared by all callers. The first request of either kind walks its whole table, pairing a
 * provider name with a legacy getter, into a static array; later requests only index that array by
 * the enum's value. The fetched references are held and not released, so callers borrow the
 * pointers.
 */
#include "core/common/crypto/evp.hpp"

#include <array>
#include <cstddef>

namespace core::common::crypto {
namespace {

template <class T>
struct algorithm {
  const char* name;
  const T* (*legacy)();
};

// In the order of the enums.
constexpr std::array<algorithm<EVP_CIPHER>, 14> kCiphers = {{
    {"AES-128-GCM", EVP_aes_128_gcm},
    {"AES-192-GCM", EVP_aes_192_gcm},
    {"AES-256-GCM", EVP_aes_256_gcm},
    {"ChaCha20-Poly1305", EVP_chacha20_poly1305},
    {"AES-128-ECB", EVP_aes_128_ecb},
    {"AES-192-ECB", EVP_aes_192_ecb},
    {"AES-256-ECB", EVP_aes_256_ecb},
    {"AES-128-CFB", EVP_aes_128_cfb128},
    {"AES-192-CFB", EVP_aes_192_cfb128},
    {"AES-256-CFB", EVP_aes_256_cfb128},
    {"AES-128-CTR", EVP_aes_128_ctr},
    {"AES-192-CTR", EVP_aes_192_ctr},
    {"AES-256-CTR", EVP_aes_256_ctr},
    {"ChaCha20", EVP_chacha20},
}};
// Checks the count only: ChaCha20 is 13, so 14 rows are needed. Rows in the wrong order would
// still compile and hand out the wrong cipher.
static_assert(kCiphers.size() == static_cast<size_t>(CipherName::ChaCha20) + 1);

constexpr std::array<algorithm<EVP_MD>, 3> kDigests = {{
    {"MD5", EVP_md5},
    {"SHA1", EVP_sha1},
    {"SHA256", EVP_sha256},
}};
static_assert(kDigests.size() == static_cast<size_t>(DigestName::SHA256) + 1);

// Each algorithm of the table from the provider, kept for the life of the process.
template <class T, size_t N, class Fetch>
std::array<const T*, N> fetchAll(const std::array<algorithm<T>, N>& table, Fetch fetch) {
  std::array<const T*, N> out{};
  for (size_t i = 0; i < N; ++i) {
    const T* f = fetch(nullptr, table[i].name, nullptr);
    out[i] = f != nullptr ? f : table[i].legacy();
  }
  return out;
}

}  // namespace

const EVP_CIPHER* FetchedCipher(CipherName c) {
  // The language runs this initialiser once, even when several threads race to the first call.
  static const auto fetched = fetchAll(kCiphers, EVP_CIPHER_fetch);
  return fetched[static_cast<size_t>(c)];
}

const EVP_MD* FetchedDigest(DigestName d) {
  static const auto fetched = fetchAll(kDigests, EVP_MD_fetch);
  return fetched[static_cast<size_t>(d)];
}

}  // namespace core::common::crypto
