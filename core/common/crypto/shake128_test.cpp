/*
 * Checks the SHAKE128 stream in two ways: short outputs against fixed hex answers, and 1000-byte
 * outputs against OpenSSL's one-shot XOF. The second test draws its bytes in pieces of changing
 * size, so a position lost between calls or at a block's end shows up as a mismatch.
 */
#include "core/common/crypto/shake128.hpp"

#include <gtest/gtest.h>

#include <openssl/evp.h>

#include <string>
#include <vector>

namespace core::common::crypto {
namespace {

using Bytes = std::vector<uint8_t>;

std::string hexOf(std::span<const uint8_t> b) {
  static const char* d = "0123456789abcdef";
  std::string s;
  for (uint8_t c : b) s += {d[c >> 4], d[c & 15]};
  return s;
}

Bytes squeeze(std::span<const uint8_t> in, size_t n) {
  Shake128 s(in);
  Bytes out(n);
  s.Squeeze(out);
  return out;
}

// OpenSSL's one-shot XOF, as an independent reference for long outputs.
Bytes reference(std::span<const uint8_t> in, size_t n) {
  Bytes out(n);
  EVP_MD_CTX* c = EVP_MD_CTX_new();
  EVP_DigestInit_ex(c, EVP_shake128(), nullptr);
  EVP_DigestUpdate(c, in.data(), in.size());
  EVP_DigestFinalXOF(c, out.data(), out.size());
  EVP_MD_CTX_free(c);
  return out;
}

TEST(Shake128, KnownAnswers) {
  // FIPS 202 examples (the empty message, "abc", 200 bytes of 0xA3) and the VMess mask seed.
  struct Case {
    Bytes in;
    std::string want;
  };
  Bytes iv(16);
  for (int i = 0; i < 16; ++i) iv[i] = static_cast<uint8_t>(i);
  const Case cases[] = {
      {{}, "7f9c2ba4e88f827d616045507605853ed73b8093f6efbc88eb1a6eacfa66ef26"},
      {{'a', 'b', 'c'}, "5881092dd818bf5cf8a3ddb793fbcba74097d5c526a6d35f97b83351940f2cc8"},
      {Bytes(200, 0xA3), "131ab8d2b594946b9c81333f9bb6e0ce75c3b93104fa3469d3917457385da037"},
      {iv, "98481946de85c670"},
  };
  // Two hex digits make a byte, so the length of the expected text sets how much is squeezed: 32
  // bytes for the first three cases, 8 for the last.
  for (const auto& c : cases) EXPECT_EQ(hexOf(squeeze(c.in, c.want.size() / 2)), c.want) << hexOf(c.in);
}

TEST(Shake128, StreamMatchesOneShotAcrossBlocks) {
  // Inputs around the 168-byte rate, squeezed in uneven pieces past several permutations.
  for (size_t len : {0, 1, 167, 168, 169, 336, 500}) {
    Bytes in(len);
    for (size_t i = 0; i < len; ++i) in[i] = static_cast<uint8_t>(i * 7 + 1);
    Bytes want = reference(in, 1000);
    Shake128 s(in);
    Bytes got;
    // Pieces grow by one byte: 1 to 44 give 990 bytes, and the last is cut to 10. The 18th runs
    // from byte 153 to 171, across the first block's end at 168.
    for (size_t step = 1; got.size() < want.size(); step = step % 170 + 1) {
      Bytes piece(std::min(step, want.size() - got.size()));
      s.Squeeze(piece);
      got.insert(got.end(), piece.begin(), piece.end());
    }
    EXPECT_EQ(got, want) << len;
    // A fresh stream is needed, as s has already moved past the first two bytes.
    Shake128 t(in);
    EXPECT_EQ(t.Next16(), uint16_t(want[0] << 8 | want[1]));
  }
}

}  // namespace
}  // namespace core::common::crypto
