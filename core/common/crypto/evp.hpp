// OpenSSL's cipher and digest implementations, fetched from the provider once for the life of
// the process. A legacy object such as EVP_aes_128_gcm() handed to an init makes the library look
// its implementation up again (a store lock, an engine check) on every key and every digest.
//
//   EVP_CipherInit_ex(ctx, FetchedCipher(CipherName::AES128GCM), nullptr, key, iv, 1);
//   EVP_DigestInit_ex(md, FetchedDigest(DigestName::SHA256), nullptr);
#pragma once

#include <openssl/evp.h>

namespace core::common::crypto {

enum class CipherName {
  AES128GCM,
  AES192GCM,
  AES256GCM,
  ChaCha20Poly1305,
  AES128ECB,
  AES192ECB,
  AES256ECB,
  AES128CFB,
  AES192CFB,
  AES256CFB,
  AES128CTR,
  AES192CTR,
  AES256CTR,
  ChaCha20,
};

enum class DigestName { MD5, SHA1, SHA256 };

// Never null: where no provider has the algorithm, the legacy object stands in.
const EVP_CIPHER* FetchedCipher(CipherName c);
const EVP_MD* FetchedDigest(DigestName d);

}  // namespace core::common::crypto
