#include "core/transport/shadowtls/hmac.hpp"

#include <openssl/crypto.h>

#include <cstring>

// SHA-1's own state type is what makes the copies cheap; OpenSSL 3.0 keeps it among its
// deprecated declarations.
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"

namespace core::transport::shadowtls {

RunningHMAC::RunningHMAC(std::span<const uint8_t> key) {
  std::array<uint8_t, SHA_CBLOCK> block{};
  if (key.size() > block.size()) {
    SHA1(key.data(), key.size(), block.data());
  } else if (!key.empty()) {
    std::memcpy(block.data(), key.data(), key.size());
  }
  std::array<uint8_t, SHA_CBLOCK> pad;
  for (size_t i = 0; i < pad.size(); ++i) pad[i] = block[i] ^ 0x36;
  SHA1_Init(&inner_);
  SHA1_Update(&inner_, pad.data(), pad.size());
  for (size_t i = 0; i < pad.size(); ++i) pad[i] = block[i] ^ 0x5c;
  SHA1_Init(&outer_);
  SHA1_Update(&outer_, pad.data(), pad.size());
  OPENSSL_cleanse(block.data(), block.size());
  OPENSSL_cleanse(pad.data(), pad.size());
}

void RunningHMAC::Update(std::span<const uint8_t> b) {
  if (!b.empty()) SHA1_Update(&inner_, b.data(), b.size());
}

std::array<uint8_t, 20> RunningHMAC::Digest() const {
  SHA_CTX in = inner_, out = outer_;
  std::array<uint8_t, 20> d;
  SHA1_Final(d.data(), &in);
  SHA1_Update(&out, d.data(), d.size());
  SHA1_Final(d.data(), &out);
  return d;
}

bool TagMatches(const RunningHMAC& h, std::span<const uint8_t> tag) {
  const auto d = h.Digest();
  return tag.size() <= d.size() && CRYPTO_memcmp(d.data(), tag.data(), tag.size()) == 0;
}

}  // namespace core::transport::shadowtls
