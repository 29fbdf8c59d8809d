#include "core/component/trie/ipcidr_trie.hpp"

#include <string>

#include <gtest/gtest.h>

namespace core::component::trie {
namespace {

struct ContainCase {
  std::vector<std::string_view> prefixes;
  std::vector<std::string_view> inside;
  std::vector<std::string_view> outside;
};

const ContainCase kContain[] = {
    {{"10.0.0.0/8"}, {"10.255.1.2", "10.0.0.0", "::ffff:10.1.2.3"}, {"11.0.0.1", "9.255.255.255"}},
    // /25: the boundary byte is expanded to 128 /32s.
    {{"10.0.0.0/25"}, {"10.0.0.0", "10.0.0.127"}, {"10.0.0.128", "10.0.0.255", "10.0.1.0"}},
    {{"10.0.0.128/25"}, {"10.0.0.128", "10.0.0.255"}, {"10.0.0.127"}},
    {{"192.168.7.0/23"}, {"192.168.6.1", "192.168.7.255"}, {"192.168.8.0", "192.168.5.255"}},
    {{"1.2.3.4/24"}, {"1.2.3.0", "1.2.3.255"}, {"1.2.4.0"}},  // host bits cleared
    {{"1.2.3.4/32"}, {"1.2.3.4"}, {"1.2.3.5"}},
    {{"0.0.0.0/0"}, {"0.0.0.0", "255.255.255.255", "::ffff:1.2.3.4"}, {"::1", "2001:db8::1"}},
    {{"2001:db8::/32"}, {"2001:db8:1::1", "2001:db8:ffff:ffff::"}, {"2001:db9::1"}},
    {{"2001:db8::/31"}, {"2001:db8::1", "2001:db9::1"}, {"2001:dba::1", "2001:db7::1"}},
    {{"2001:db8:100::/40"}, {"2001:db8:1ff::1", "2001:db8:100::"}, {"2001:db8:200::1", "2001:db8:ff::1"}},
    // /60: 16 prefixes of length 64 at the boundary group.
    {{"2001:db8:0:10::/60"}, {"2001:db8:0:10::1", "2001:db8:0:1f:ffff::"}, {"2001:db8:0:20::", "2001:db8:0:f::"}},
    {{"::/0"}, {"::1", "2001:db8::1", "ffff::"}, {"::ffff:10.0.0.1", "10.0.0.1"}},
    {{"::1/128"}, {"::1"}, {"::2", "::"}},
    // An IPv4-mapped prefix is the IPv4 prefix of the bits past the mapped marker.
    {{"::ffff:10.0.0.0/104"}, {"10.1.2.3", "::ffff:10.200.0.1"}, {"11.0.0.1", "::a00:1"}},
    {{"::ffff:0.0.0.0/96"}, {"1.2.3.4", "255.255.255.255"}, {"::1"}},
    {{"::ffff:10.0.0.0/121"}, {"10.0.0.0", "10.0.0.127"}, {"10.0.0.128"}},
    // Order of addition never changes the answers.
    {{"10.0.0.0/8", "10.1.0.0/16"}, {"10.1.2.3", "10.200.0.1"}, {"11.0.0.0"}},
    {{"10.1.0.0/16", "10.0.0.0/8"}, {"10.1.2.3", "10.200.0.1"}, {"11.0.0.0"}},
    {{"10.0.0.0/25", "10.0.0.0/24"}, {"10.0.0.200"}, {"10.0.1.0"}},
};

TEST(IpCidrTrie, Containment) {
  for (size_t i = 0; i < std::size(kContain); ++i) {
    const auto& c = kContain[i];
    IpCidrTrie t;
    for (auto p : c.prefixes) ASSERT_TRUE(t.AddIpCidrForString(p)) << p;
    for (auto a : c.inside) EXPECT_TRUE(t.IsContainForString(a)) << "case " << i << ": " << a;
    for (auto a : c.outside) EXPECT_FALSE(t.IsContainForString(a)) << "case " << i << ": " << a;
  }
}

TEST(IpCidrTrie, Slash52CoversEveryValueSharingTheLeadingBits) {
  IpCidrTrie t;
  ASSERT_TRUE(t.AddIpCidrForString("2001:db8:0:a000::/52"));
  for (uint32_t g = 0; g < 0x10000; ++g) {
    std::array<uint8_t, 16> b{0x20, 0x01, 0x0d, 0xb8, 0, 0, static_cast<uint8_t>(g >> 8), static_cast<uint8_t>(g)};
    b[15] = 1;
    const bool want = (g & 0xf000) == 0xa000;
    ASSERT_EQ(t.IsContain(std::span<const uint8_t>(b)), want) << std::hex << g;
  }
}

TEST(IpCidrTrie, BadTextFailsAndChangesNothing) {
  IpCidrTrie t;
  for (std::string_view bad : {"1.2.3.4", "1.2.3.0/33", "", "/8", "1.2.3.0/", "1.2.3.0/+8", "1.2.3.0/8x", "::/129",
                               "fe80::%eth0/64", "example.com/8", "1.2.3/24"}) {
    auto st = t.AddIpCidrForString(bad);
    ASSERT_FALSE(st) << bad;
    EXPECT_EQ(st.error().Message(), "invalid CIDR address: " + std::string(bad));
  }
  for (std::string_view a : {"1.2.3.4", "0.0.0.0", "::", "fe80::1"}) EXPECT_FALSE(t.IsContainForString(a)) << a;
}

TEST(IpCidrTrie, AddressForms) {
  IpCidrTrie t;
  ASSERT_TRUE(t.AddIpCidrForString("10.0.0.0/8"));
  ASSERT_TRUE(t.AddIpCidrForString("2001:db8::/32"));
  const uint8_t v4[] = {10, 1, 2, 3};
  const uint8_t mapped[] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 10, 9, 9, 9};
  const uint8_t v6[] = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  const uint8_t three[] = {10, 0, 0};
  EXPECT_TRUE(t.IsContain(std::span<const uint8_t>(v4)));
  EXPECT_TRUE(t.IsContain(std::span<const uint8_t>(mapped)));
  EXPECT_TRUE(t.IsContain(std::span<const uint8_t>(v6)));
  EXPECT_FALSE(t.IsContain(std::span<const uint8_t>(three)));
  EXPECT_FALSE(t.IsContain(std::span<const uint8_t>()));
  EXPECT_FALSE(t.IsContainForString("not an address"));
  EXPECT_FALSE(t.IsContainForString(""));
  EXPECT_TRUE(t.IsContain(net::IP(net::IPv4({10, 0, 0, 1}))));

  // AddIpCidr with uncleared host bits and bad lengths.
  IpCidrTrie u;
  ASSERT_TRUE(u.AddIpCidr(net::IP(net::IPv4({172, 16, 5, 9})), 12));
  EXPECT_TRUE(u.IsContainForString("172.31.255.255"));
  EXPECT_FALSE(u.IsContainForString("172.32.0.0"));
  EXPECT_FALSE(u.AddIpCidr(net::IP(net::IPv4({1, 2, 3, 4})), 33));
  EXPECT_FALSE(u.AddIpCidr(net::IP(net::IPv4({1, 2, 3, 4})), -1));
  EXPECT_FALSE(u.AddIpCidr(net::IP(net::IPv6()), 129));
}

TEST(IpCidrTrie, ParseCIDRClearsHostBits) {
  auto p = ParseCIDR("2001:db8:abcd:1234::1/36");
  ASSERT_TRUE(p);
  EXPECT_EQ(p->first.to_string(), "2001:db8:a000::");
  EXPECT_EQ(p->second, 36);
  auto q = ParseCIDR("1.2.3.4/0");
  ASSERT_TRUE(q);
  EXPECT_EQ(q->first.to_string(), "0.0.0.0");
}

}  // namespace
}  // namespace core::component::trie
