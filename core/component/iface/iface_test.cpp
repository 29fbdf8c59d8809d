/*
 * Checks the address logic of interfaces on hand-made values, without reading the machine's own
 * interfaces. Small helpers turn literals into addresses and prefixes and back into text, so an
 * expectation reads as address/bits. The cases go from building a prefix out of a mask, through
 * the containment check that compares leading bits, to picking an address by family and optional
 * destination, where link-local addresses are chosen only for a destination inside their prefix.
 */
#include "core/component/iface/iface.hpp"

#include <gtest/gtest.h>

namespace core::component::iface {
namespace {

net::IP ip(const char* s) { return boost::asio::ip::make_address(s); }
Prefix pfx(const char* a, int bits) { return Prefix{.addr = ip(a), .bits = bits}; }
// A prefix without an address prints as "none"; the bits are printed unchanged, so an invalid -1
// stays visible in the comparison.
std::string text(const Prefix& p) { return p.addr ? p.addr->to_string() + "/" + std::to_string(p.bits) : "none"; }

TEST(Iface, PrefixFromMask) {
  using B = std::vector<uint8_t>;
  // The parentheses matter for v6: they make sixteen bytes of 0x20, where braces would make a
  // vector of two elements.
  const B v4 = {10, 0, 0, 5}, v6(16, 0x20), mapped = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 10, 0, 0, 5};
  struct Case {
    B addr, mask;
    std::string want;
  };
  const Case cases[] = {
      {v4, {255, 255, 255, 0}, "10.0.0.5/24"},
      {v4, {255, 255, 255, 255}, "10.0.0.5/32"},
      {v4, {0, 0, 0, 0}, "10.0.0.5/0"},
      {v4, {255, 0, 255, 0}, "10.0.0.5/0"},  // not a run of ones: 0
      {v4, {}, "10.0.0.5/0"},
      {mapped, {255, 255, 0, 0}, "10.0.0.5/16"},        // canonical 4-byte mask: IPv4
      {mapped, {255, 0, 255, 0}, "::ffff:10.0.0.5/0"},  // not canonical: stays mapped
      {mapped, B(16, 0xff), "::ffff:10.0.0.5/128"},
      {v6, B{0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0, 0, 0, 0, 0, 0, 0, 0},
       "2020:2020:2020:2020:2020:2020:2020:2020/64"},
      {v4, B(16, 0xff), "10.0.0.5/-1"},  // longer than the address: invalid
      {{1, 2, 3}, {255, 255, 255}, "none"},
  };
  for (const auto& c : cases) EXPECT_EQ(text(prefixFromMask(c.addr, c.mask)), c.want) << c.want;
}

TEST(Iface, PrefixContains) {
  EXPECT_TRUE(prefixContains(pfx("10.0.0.0", 8), ip("10.200.1.1")));
  EXPECT_FALSE(prefixContains(pfx("10.0.0.0", 8), ip("11.0.0.1")));
  EXPECT_FALSE(prefixContains(pfx("10.0.0.0", 8), ip("::ffff:10.0.0.1")));  // families differ
  // The prefix ends inside the second byte: 0xfe80 and 0xfebf both begin with the ten bits
  // 1111111010 and differ only after them.
  EXPECT_TRUE(prefixContains(pfx("fe80::1", 10), ip("febf::9")));
  // Zero bits leave nothing to compare, so another address of the same family matches, while -1
  // below rejects even the prefix's own address.
  EXPECT_TRUE(prefixContains(pfx("1.2.3.4", 0), ip("200.0.0.1")));
  EXPECT_FALSE(prefixContains(pfx("1.2.3.4", -1), ip("1.2.3.4")));
}

Interface withAddrs(std::vector<Prefix> addrs) {
  Interface i;
  i.Name = "t0";
  i.Addrs = std::move(addrs);
  return i;
}

TEST(Iface, PickPrefersAContainingPrefixOverTheFallback) {
  const auto i = withAddrs({pfx("169.254.1.2", 16), pfx("10.0.0.5", 24), pfx("fe80::1", 64), pfx("2001:db8::5", 64)});
  EXPECT_EQ(text(i.PickIPv4Addr(std::nullopt).value()), "10.0.0.5/24");
  EXPECT_EQ(text(i.PickIPv4Addr(ip("169.254.9.9")).value()), "169.254.1.2/16");
  EXPECT_EQ(text(i.PickIPv4Addr(ip("8.8.8.8")).value()), "10.0.0.5/24");
  EXPECT_EQ(text(i.PickIPv6Addr(std::nullopt).value()), "2001:db8::5/64");
  EXPECT_EQ(text(i.PickIPv6Addr(ip("fe80::77")).value()), "fe80::1/64");
}

TEST(Iface, PickWithoutAFittingAddress) {
  const auto v4only = withAddrs({pfx("10.0.0.5", 24)});
  EXPECT_EQ(v4only.PickIPv6Addr(std::nullopt).error(), ErrAddrNotFound);
  EXPECT_EQ(v4only.PickIPv6Addr(ip("::1")).error().Message(), "addr not found");
  // Only link-local addresses: found for a destination inside, else nothing to fall back to.
  const auto linkLocal = withAddrs({pfx("169.254.1.2", 16)});
  EXPECT_EQ(linkLocal.PickIPv4Addr(std::nullopt).error(), ErrAddrNotFound);
  EXPECT_EQ(text(linkLocal.PickIPv4Addr(ip("169.254.3.3")).value()), "169.254.1.2/16");
  // IPv4-mapped addresses count as IPv6 and, mapped link-local, as link-local.
  const auto mapped = withAddrs({pfx("::ffff:169.254.0.1", 112), pfx("::ffff:10.0.0.1", 120)});
  EXPECT_EQ(text(mapped.PickIPv6Addr(std::nullopt).value()), "::ffff:10.0.0.1/120");
  EXPECT_EQ(mapped.PickIPv4Addr(std::nullopt).error(), ErrAddrNotFound);
}

}  // namespace
}  // namespace core::component::iface
