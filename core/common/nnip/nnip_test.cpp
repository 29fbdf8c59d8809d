/*
 * Checks the conversion of raw bytes to addresses and the computation of a prefix's last address,
 * each against a table of cases. Results are compared as text, so an absent address is one more
 * expected string and needs no branch of its own.
 */
#include "core/common/nnip/nnip.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace core::common::nnip {
namespace {

IP ip(const char* s) { return boost::asio::ip::make_address(s); }

std::string text(const std::optional<IP>& a) { return a ? a->to_string() : "absent"; }

TEST(IpToAddr, ByLengthAndForm) {
  struct Case {
    std::vector<uint8_t> in;
    std::string want;
    bool v4;
  };
  // The second and third rows differ in bytes 10 and 11: 255, 255 there marks the mapped form and
  // gives IPv4, while zeros leave the address IPv6.
  const std::vector<Case> cases = {
      {{10, 0, 0, 1}, "10.0.0.1", true},
      {{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 255, 255, 10, 0, 0, 1}, "10.0.0.1", true},
      {{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, "::1", false},
      {{0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, "2001:db8::1", false},
      {{1, 2, 3}, "absent", false},
      {{}, "absent", false},
  };
  for (const auto& c : cases) {
    auto got = IpToAddr(c.in);
    EXPECT_EQ(text(got), c.want) << "length " << c.in.size();
    if (got) {
      EXPECT_EQ(got->is_v4(), c.v4) << c.want;
    }
  }
}

TEST(UnMasked, LastAddressOfPrefix) {
  struct Case {
    std::optional<IP> addr;
    int bits;
    std::string want;
  };
  const std::vector<Case> cases = {
      {ip("198.18.0.0"), 15, "198.19.255.255"},
      {ip("fd00::"), 8, "fdff:ffff:ffff:ffff:ffff:ffff:ffff:ffff"},
      {ip("2001:db8::"), 32, "2001:db8:ffff:ffff:ffff:ffff:ffff:ffff"},
      {ip("10.0.0.1"), 32, "10.0.0.1"},
      {ip("10.0.0.1"), 0, "255.255.255.255"},
      {ip("::"), 128, "::"},
      {ip("10.0.0.0"), 33, "absent"},
      {ip("::"), 129, "absent"},
      {ip("10.0.0.0"), -1, "absent"},
      {std::nullopt, 8, "absent"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(text(UnMasked({c.addr, c.bits})), c.want) << text(c.addr) << "/" << c.bits;
  }
  EXPECT_TRUE(UnMasked({ip("198.18.0.0"), 15})->is_v4()) << "an IPv4 prefix ends in an IPv4 address";
}

}  // namespace
}  // namespace core::common::nnip
