#include "core/common/net/websocket.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <vector>

namespace core::common::net {
namespace {

std::vector<uint8_t> sample(size_t n) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(i * 7 + 3);
  return v;
}

TEST(MaskWebSocket, MatchesTheBytewiseRuleForEveryLength) {
  const uint32_t key = 0x11223344;  // byte 0 is 0x44
  for (size_t n = 0; n <= 300; ++n) {
    auto data = sample(n);
    auto want = data;
    for (size_t i = 0; i < n; ++i) want[i] ^= static_cast<uint8_t>(key >> (8 * (i % 4)));
    uint32_t next = MaskWebSocket(key, data);
    ASSERT_EQ(data, want) << "length " << n;
    EXPECT_EQ(next, std::rotr(key, static_cast<int>(8 * (n % 4)))) << "length " << n;
  }
}

TEST(MaskWebSocket, TwiceRestoresAndKeyEdgeCases) {
  auto data = sample(1000);
  const auto orig = data;
  MaskWebSocket(0xdeadbeef, data);
  EXPECT_NE(data, orig);
  MaskWebSocket(0xdeadbeef, data);
  EXPECT_EQ(data, orig);

  std::vector<uint8_t> five(5);
  EXPECT_EQ(MaskWebSocket(0x11223344, five), 0x44112233u) << "rotated right by 8 bits";
  std::vector<uint8_t> none;
  EXPECT_EQ(MaskWebSocket(0x11223344, none), 0x11223344u);
}

TEST(MaskWebSocket, PiecesContinueThePattern) {
  const uint32_t key = 0xa1b2c3d4;
  auto whole = sample(203);
  auto pieces = whole;
  MaskWebSocket(key, whole);
  uint32_t k = key;
  size_t at = 0;
  for (size_t len : {3, 1, 70, 5, 124}) {
    k = MaskWebSocket(k, std::span<uint8_t>(pieces).subspan(at, len));
    at += len;
  }
  EXPECT_EQ(pieces, whole);
}

}  // namespace
}  // namespace core::common::net
