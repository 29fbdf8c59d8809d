/*
 * Checks the hash against known values for inputs that leave each possible remainder after 4-byte
 * blocks, under several seeds, and then checks that both Sum32 overloads use seed zero.
 */
#include "core/common/murmur3/murmur.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace core::common::murmur3 {
namespace {

struct Vector {
  std::vector<uint8_t> data;
  uint32_t seed;
  uint32_t want;
};

// The bytes of s without a terminating zero, which would change the hash.
std::vector<uint8_t> bytes(std::string_view s) { return {s.begin(), s.end()}; }

// Published reference values of MurmurHash3_x86_32.
TEST(Murmur3, ReferenceVectors) {
  // An empty input with seed 1 and a single zero byte with seed 0 share a result, because both
  // reach the final mix with h equal to 1: one from the seed, the other from the length.
  std::vector<Vector> cases = {
      {{}, 0, 0},
      {{}, 1, 0x514E28B7},
      {{}, 0xffffffff, 0x81F16F39},
      {{0x00}, 0, 0x514E28B7},
      {{0x00, 0x00}, 0, 0x30F4C306},
      {{0x00, 0x00, 0x00}, 0, 0x85F0B427},
      {{0x00, 0x00, 0x00, 0x00}, 0, 0x2362F9DE},
      {{0xff, 0xff, 0xff, 0xff}, 0, 0x76293B50},
      {{0x21}, 0, 0x72661CF4},
      {{0x21, 0x43}, 0, 0xA0F7B07A},
      {{0x21, 0x43, 0x65}, 0, 0x7E4A8634},
      {{0x21, 0x43, 0x65, 0x87}, 0, 0xF55B516B},
      {{0x21, 0x43, 0x65, 0x87}, 0x5082EDEE, 0x2362F9DE},
      {bytes("a"), 0x9747b28c, 0x7FA09EA6},
      {bytes("aa"), 0x9747b28c, 0x5D211726},
      {bytes("aaa"), 0x9747b28c, 0x283E0130},
      {bytes("aaaa"), 0x9747b28c, 0x5A97808A},
      {bytes("ab"), 0x9747b28c, 0x74875592},
      {bytes("abc"), 0x9747b28c, 0xC84A62DD},
      {bytes("abcd"), 0x9747b28c, 0xF0478627},
      {bytes("hello"), 0, 0x248bfa47},
      {bytes("hello, world"), 0, 0x149bbb7f},
      {bytes("19 Jan 2038 at 3:14:07 AM"), 0, 0xe31e8a70},
      {bytes("The quick brown fox jumps over the lazy dog."), 0, 0xd5c48bfc},
      {bytes("Hello, world!"), 0x9747b28c, 0x24884CBA},
      {bytes("The quick brown fox jumps over the lazy dog"), 0x9747b28c, 0x2FA826CD},
  };
  for (const auto& c : cases) {
    // std::hex comes after the length, so a failure prints the length in decimal and the seed in
    // hex.
    EXPECT_EQ(Sum32WithSeed(c.data, c.seed), c.want) << "length " << c.data.size() << " seed " << std::hex << c.seed;
  }
}

TEST(Murmur3, Sum32IsSeedZero) {
  EXPECT_EQ(Sum32(std::string_view("hello")), 0x248bfa47u);
  // A default string_view has a null data pointer; with size 0 no byte is read.
  EXPECT_EQ(Sum32(std::string_view()), 0u);
  std::vector<uint8_t> four{0x21, 0x43, 0x65, 0x87};
  // The vector selects the span overload, the calls above the text one.
  EXPECT_EQ(Sum32(four), 0xF55B516Bu);
}

}  // namespace
}  // namespace core::common::murmur3
