#include "tunstack/netheader/netheader.hpp"

#include <gtest/gtest.h>

#include <random>
#include <vector>

namespace tunstack::netheader {
namespace {

std::vector<uint8_t> randomBytes(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::vector<uint8_t> b(n);
  for (auto& x : b) x = static_cast<uint8_t>(rng());
  return b;
}

TEST(Checksum, KnownSums) {
  const std::vector<uint8_t> rfc{0x00, 0x01, 0xf2, 0x03, 0xf4, 0xf5, 0xf6, 0xf7};
  EXPECT_EQ(SumCompat(rfc), 0x2ddf0u);
  EXPECT_EQ(Checksum(0, rfc), 0x220d);
  EXPECT_EQ(Checksum(0, {}), 0xffff);
  const std::vector<uint8_t> three{0x01, 0x02, 0x03};
  EXPECT_EQ(SumCompat(three), 0x0402u);
  if (HasAVX2()) {
    EXPECT_EQ(SumAVX2(rfc), 0x2ddf0u);
  }
}

// The vector routine against the scalar one: every length up to 200, at every alignment, and
// long inputs past the 64-byte blocks with their 32-, 16-byte and word tails.
TEST(Checksum, AVX2AgreesWithScalarOnEveryLength) {
  if (!HasAVX2()) GTEST_SKIP() << "this processor has no AVX2; the scalar sum is the one in use";
  const auto bytes = randomBytes(70000, 7);
  for (size_t offset = 0; offset < 4; ++offset) {
    for (size_t n = 0; n <= 200; ++n) {
      const std::span<const uint8_t> s(bytes.data() + offset, n);
      ASSERT_EQ(SumAVX2(s), SumCompat(s)) << "length " << n << " offset " << offset;
    }
  }
  for (size_t n : {1023u, 1500u, 9000u, 65535u, 69999u}) {
    const std::span<const uint8_t> s(bytes.data() + 1, n);
    EXPECT_EQ(SumAVX2(s), SumCompat(s)) << "length " << n;
  }
  // All ones: the lanes carry as the scalar sum does.
  const std::vector<uint8_t> ff(65535, 0xff);
  EXPECT_EQ(SumAVX2(ff), SumCompat(ff));
}

// A 20-byte IPv4 header with a UDP datagram behind it.
std::vector<uint8_t> udpPacket(std::vector<uint8_t> payload) {
  std::vector<uint8_t> p(28 + payload.size());
  p[0] = 0x45;
  Put16(&p[2], static_cast<uint16_t>(p.size()));
  p[8] = 64;
  p[9] = 17;
  const uint8_t src[4] = {10, 0, 0, 1}, dst[4] = {10, 0, 0, 2};
  std::copy(src, src + 4, &p[12]);
  std::copy(dst, dst + 4, &p[16]);
  Put16(&p[20], 1234);
  Put16(&p[22], 53);
  Put16(&p[24], static_cast<uint16_t>(8 + payload.size()));
  std::copy(payload.begin(), payload.end(), p.begin() + 28);
  return p;
}

TEST(Headers, IPv4ChecksumAndSourceAddress) {
  auto p = udpPacket({1, 2, 3});
  IPv4Packet ip{p};
  ASSERT_TRUE(ip.Valid());
  ip.ResetChecksum();
  // A valid header sums to all ones, and keeps its checksum when reset again.
  EXPECT_EQ(Checksum(0, std::span(p).first(20)), 0);
  const uint16_t before = Get16(&p[10]);
  ip.ResetChecksum();
  EXPECT_EQ(Get16(&p[10]), before);

  ip.SetSourceIP(core::common::net::IP(boost::asio::ip::make_address_v6("2001:db8::1")));
  EXPECT_EQ(ip.Source().to_string(), "10.0.0.1");
  ip.SetSourceIP(core::common::net::IP(boost::asio::ip::make_address_v6("::ffff:192.0.2.7")));
  EXPECT_EQ(ip.Source().to_string(), "192.0.2.7");
  ip.SetSourceIP(core::common::net::IP(boost::asio::ip::make_address_v4("192.0.2.9")));
  EXPECT_EQ(ip.Source().to_string(), "192.0.2.9");
}

TEST(Headers, LengthsThatDoNotFitAreInvalid) {
  auto p = udpPacket({});
  EXPECT_TRUE(IPv4Packet{p}.Valid());
  Put16(&p[2], static_cast<uint16_t>(p.size() + 1));
  EXPECT_FALSE(IPv4Packet{p}.Valid());
  Put16(&p[2], 19);
  EXPECT_FALSE(IPv4Packet{p}.Valid());
  p = udpPacket({});
  p[0] = 0x4f;  // a 60-byte header in 28 bytes
  EXPECT_FALSE(IPv4Packet{p}.Valid());
  std::vector<uint8_t> v6(40);
  v6[0] = 0x60;
  Put16(&v6[4], 1);
  EXPECT_FALSE(IPv6Packet{v6}.Valid());
}

// A UDP sum of zero means "no checksum": the datagram whose checksum computes to zero carries
// 0xFFFF, which a receiver verifies as correct.
TEST(Headers, UDPChecksumOfZeroIsWrittenAllOnes) {
  auto p = udpPacket({0, 0});
  IPv4Packet ip{p};
  UDPPacket udp{ip.Payload()};
  udp.ResetChecksum(ip.PseudoSum());
  const uint16_t plain = Get16(&p[26]);
  ASSERT_NE(plain, 0);
  // A payload word equal to that checksum makes the sum come out as zero.
  Put16(&p[28], plain);
  udp.ResetChecksum(ip.PseudoSum());
  EXPECT_EQ(Get16(&p[26]), 0xffff);
  EXPECT_EQ(Checksum(ip.PseudoSum(), udp.b), 0);
}

TEST(Headers, IPv6PseudoHeaderCoversAddressesNextHeaderAndLength) {
  std::vector<uint8_t> p(48);
  p[0] = 0x60;
  Put16(&p[4], 8);
  p[6] = 17;
  p[8] = 0x20;
  p[39] = 2;
  IPv6Packet ip{p};
  ASSERT_TRUE(ip.Valid());
  EXPECT_EQ(ip.PseudoSum(), 0x2000u + 2 + 17 + 8);
  UDPPacket udp{ip.Payload()};
  udp.SetLength(8);
  udp.ResetChecksum(ip.PseudoSum());
  EXPECT_EQ(Checksum(ip.PseudoSum(), udp.b), 0);
}

}  // namespace
}  // namespace tunstack::netheader
