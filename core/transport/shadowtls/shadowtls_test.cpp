// ShadowTLS arithmetic: the running HMAC against the one-shot one, and version 3's tags and mask
// against the protocol's worked values, computed both by the client and by the test server.
#include "core/transport/shadowtls/shadowtls.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/common/crypto/hash.hpp"
#include "core/transport/shadowtls/hmac.hpp"
#include "core/transport/shadowtls/v3.hpp"
#include "testing/shadowtls_server.hpp"

namespace core::transport::shadowtls {
namespace {

using Bytes = std::vector<uint8_t>;
using testing_support::ShadowTLSServer;

Bytes bytes(std::string_view s) { return Bytes(s.begin(), s.end()); }

std::string hex(std::span<const uint8_t> b) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (uint8_t c : b) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

// The first n bytes of a digest.
template <size_t N>
std::string hexPrefix(const std::array<uint8_t, N>& d, size_t n) {
  return hex(std::span<const uint8_t>(d.data(), n));
}

Bytes unhex(std::string_view s) {
  Bytes out;
  for (size_t i = 0; i + 1 < s.size(); i += 2)
    out.push_back(static_cast<uint8_t>(std::stoi(std::string(s.substr(i, 2)), nullptr, 16)));
  return out;
}

Bytes operator+(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

TEST(ShadowTLSHmac, RunningStateMatchesTheOneShotHmacAtEveryStep) {
  // Keys shorter than, equal to and longer than SHA-1's block (the last ones are hashed first).
  for (size_t keyLen : {0u, 8u, 64u, 65u, 200u}) {
    std::string key(keyLen, '\0');
    for (size_t i = 0; i < keyLen; ++i) key[i] = static_cast<char>(i * 7 + 1);
    RunningHMAC h(key);
    Bytes all;
    const std::string longPart(300, 'z');
    for (std::string_view part :
         {std::string_view(""), std::string_view("a"), std::string_view("some bytes"), std::string_view(longPart)}) {
      h.Update(bytes(part));
      all = all + bytes(part);
      const auto want = common::crypto::HMACSHA1(common::crypto::Bytes(key), all);
      EXPECT_EQ(hex(h.Digest()), hex(want)) << keyLen << " after " << all.size();
      EXPECT_TRUE(TagMatches(h, std::span(want).first(4)));
    }
    // A copy goes on alone: the original keeps its state.
    RunningHMAC trial = h;
    trial.Update(bytes("x"));
    EXPECT_NE(hex(trial.Digest()), hex(h.Digest()));
    EXPECT_EQ(hex(h.Digest()), hex(common::crypto::HMACSHA1(common::crypto::Bytes(key), all)));
  }
}

// Password "password", server random 00 01 .. 1f.
TEST(ShadowTLSVersion3, WorkedValuesFromTheClientAndFromTheTestServer) {
  const std::string pw = "password";
  Bytes sr;
  for (int i = 0; i < 32; ++i) sr.push_back(static_cast<uint8_t>(i));
  std::array<uint8_t, 32> srFixed;
  std::copy(sr.begin(), sr.end(), srFixed.begin());

  const std::string mask = "42606437958651deead38763429bc6b073698f2ca029f0d29f06e68b29531ca9";
  EXPECT_EQ(hex(detail::V3Mask(pw, srFixed)), mask);
  EXPECT_EQ(hex(ShadowTLSServer::V3Mask(pw, sr)), mask);
  Bytes hello = bytes("hello");
  for (size_t i = 0; i < hello.size(); ++i) hello[i] ^= unhex(mask)[i];
  EXPECT_EQ(hex(hello), "2a05085bfa");

  const uint8_t c[] = {'C'}, s[] = {'S'};
  struct Case {
    const char* what;
    RunningHMAC client;  // the client's running instance, before the record
    Bytes serverStream;  // what the test server hashes whole
    Bytes data;
    std::string tag;
  };
  RunningHMAC second = detail::V3Hmac(pw, srFixed, c);
  second.Update(bytes("hello"));
  second.Update(unhex("d58fe0d3"));
  Case cases[] = {
      {"camouflage record", detail::V3Hmac(pw, srFixed, {}), sr, hello, "cf577001"},
      {"first client frame", detail::V3Hmac(pw, srFixed, c), sr + bytes("C"), bytes("hello"), "d58fe0d3"},
      {"second client frame, after the first tag", second, sr + bytes("C") + bytes("hello") + unhex("d58fe0d3"),
       bytes("world"), "280bc94d"},
      {"first server frame", detail::V3Hmac(pw, srFixed, s), sr + bytes("S"), bytes("hello"), "837b312c"},
  };
  for (auto& k : cases) {
    k.client.Update(k.data);
    EXPECT_EQ(hexPrefix(k.client.Digest(), 4), k.tag) << k.what;
    EXPECT_EQ(hex(ShadowTLSServer::V3Tag(pw, k.serverStream + k.data)), k.tag) << k.what;
  }
  // Version 2's challenge tag: 8 bytes over what the server relayed.
  RunningHMAC v2(pw);
  v2.Update(bytes("server bytes"));
  EXPECT_EQ(hexPrefix(v2.Digest(), 8), "d88b519c0a15f694");
}

TEST(ShadowTLSVersion3, SessionIDEndsInTheTagTheServerRecomputes) {
  Bytes hello(200);
  for (size_t i = 0; i < hello.size(); ++i) hello[i] = static_cast<uint8_t>(i * 13);
  std::fill(hello.begin() + 39, hello.begin() + 71, 0);
  std::array<uint8_t, 32> a, b;
  ASSERT_TRUE(V3SessionID("pw", hello, a));
  ASSERT_TRUE(V3SessionID("pw", hello, b));
  EXPECT_NE(hex(a), hex(b));  // fresh random part every time
  // The server's check: the hello as sent, with the session ID's last 4 bytes zeroed.
  Bytes sent = hello;
  std::copy(a.begin(), a.end(), sent.begin() + 39);
  Bytes zeroed = sent;
  std::fill(zeroed.begin() + 67, zeroed.begin() + 71, 0);
  EXPECT_EQ(hex(ShadowTLSServer::V3Tag("pw", zeroed)), hex(std::span(a).subspan(28)));
  EXPECT_NE(hex(ShadowTLSServer::V3Tag("other", zeroed)), hex(std::span(a).subspan(28)));
  std::array<uint8_t, 32> tooShort;
  EXPECT_FALSE(V3SessionID("pw", std::span(hello).first(60), tooShort));
}

}  // namespace
}  // namespace core::transport::shadowtls
