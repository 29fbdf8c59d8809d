// A running HMAC-SHA1 whose tag can be taken at any point without ending it, and whose state
// copies by value: trying a tag on a copy and keeping it only when it matches costs no
// allocation, so the data records can be checked one by one.
//
//   RunningHMAC h(password);
//   h.Update(bytes);
//   auto t = h.Tag();                 // the first bytes of the digest as the state stands
//   RunningHMAC trial = h;            // try, then h = trial on success
#pragma once

#include <openssl/sha.h>

#include <array>
#include <cstdint>
#include <span>
#include <string_view>

namespace core::transport::shadowtls {

class RunningHMAC {
 public:
  explicit RunningHMAC(std::span<const uint8_t> key);
  explicit RunningHMAC(std::string_view key)
      : RunningHMAC(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(key.data()), key.size())) {}

  void Update(std::span<const uint8_t> b);
  // The digest of everything so far; the state goes on unchanged.
  std::array<uint8_t, 20> Digest() const;

 private:
  SHA_CTX inner_, outer_;  // the outer state has absorbed the key block only
};

// The first n bytes of h's digest equal tag, compared in constant time.
bool TagMatches(const RunningHMAC& h, std::span<const uint8_t> tag);

}  // namespace core::transport::shadowtls
