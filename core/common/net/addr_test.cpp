/*
 * Exercises the address helpers with tables of accepted and refused texts. Refused inputs are
 * compared by their full message, so a change of wording or in the order of the checks shows up
 * here. The round trips also tie the parsers to the functions that print addresses.
 */
#include "core/common/net/addr.hpp"

#include <gtest/gtest.h>

namespace core::common::net {
namespace {

TEST(SplitHostPort, SplitsAndRejectsLikeTheUsualSplitter) {
  struct Ok {
    const char* in;
    const char* host;
    const char* port;
  };
  // Only the form is checked, so a zone index, an empty host and an empty port all pass.
  for (const Ok& c : std::initializer_list<Ok>{
           {"localhost:80", "localhost", "80"},
           {"127.0.0.1:0", "127.0.0.1", "0"},
           {"[::1]:53", "::1", "53"},
           {"[fe80::1%lo0]:80", "fe80::1%lo0", "80"},
           {":80", "", "80"},
           {"example.org:", "example.org", ""},
           {"[]:80", "", "80"},
       }) {
    auto r = SplitHostPort(c.in);
    // ASSERT leaves the test on failure, because the lines below dereference the result.
    ASSERT_TRUE(r.has_value()) << c.in << ": " << r.error().Message();
    EXPECT_EQ(r->first, c.host) << c.in;
    EXPECT_EQ(r->second, c.port) << c.in;
  }

  struct Bad {
    const char* in;
    const char* message;
  };
  // The rows from "[::1]" to "[::1:80" take the bracketed branch, and each stops at a different
  // check there; the last two rows have a stray bracket outside that form.
  for (const Bad& c : std::initializer_list<Bad>{
           {"example.org", "address example.org: missing port in address"},
           {"::1", "address ::1: too many colons in address"},
           {"1:2:3", "address 1:2:3: too many colons in address"},
           {"[::1]", "address [::1]: missing port in address"},
           {"[::1]80", "address [::1]80: missing port in address"},
           {"[::1]:80:90", "address [::1]:80:90: too many colons in address"},
           {"[::1:80", "address [::1:80: missing ']' in address"},
           {"a[b]:80", "address a[b]:80: unexpected '[' in address"},
           {"ab]:80", "address ab]:80: unexpected ']' in address"},
       }) {
    auto r = SplitHostPort(c.in);
    ASSERT_FALSE(r.has_value()) << c.in;
    EXPECT_EQ(r.error().Message(), c.message);
  }
  // The address text is wrapped around these errors, yet they must still compare equal to the
  // shared constants.
  EXPECT_TRUE(SplitHostPort("example.org").error() == ErrMissingPort);
  EXPECT_TRUE(SplitHostPort("::1").error() == ErrTooManyColons);
}

TEST(JoinHostPort, BracketsHostsWithColons) {
  EXPECT_EQ(JoinHostPort("::1", "80"), "[::1]:80");
  EXPECT_EQ(JoinHostPort("example.org", "443"), "example.org:443");
  EXPECT_EQ(JoinHostPort("", "80"), ":80");
  // Splitting takes off the brackets that joining added, so the host comes back unchanged.
  auto back = SplitHostPort(JoinHostPort("fe80::1", "8080"));
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->first, "fe80::1");
}

TEST(ParseIP, AcceptsOnlyAddressLiterals) {
  EXPECT_EQ(ParseIP("192.168.1.1")->to_string(), "192.168.1.1");
  EXPECT_EQ(ParseIP("2001:db8::1")->to_string(), "2001:db8::1");
  // A mapped address stays IPv6 when parsed; turning it into IPv4 is left to Unmap.
  EXPECT_TRUE(ParseIP("::ffff:1.2.3.4")->is_v6());
  // The empty text and the rows with a space, brackets or '%' are refused before Asio sees them;
  // the others fail in Asio's IPv4 parser, as they hold no colon.
  for (const char* bad : {"", "1.2.3", "1.2.3.256", "01.2.3.4", " 1.2.3.4", "[::1]", "fe80::1%eth0", "example.org"}) {
    auto r = ParseIP(bad);
    ASSERT_FALSE(r.has_value()) << bad;
    EXPECT_EQ(r.error().Message(), "ParseAddr(\"" + std::string(bad) + "\"): unable to parse IP");
  }
}

TEST(IPString, IsTheTextAsioGives) {
  // The IPv4 rows run from one to three digits per part, up to the 15-character maximum that
  // IPString's buffer must hold. The IPv6 rows take its to_string() path.
  for (const char* ip : {"0.0.0.0", "1.2.3.4", "10.0.0.1", "127.0.0.1", "192.168.100.200", "255.255.255.255",
                         "::", "::1", "2001:db8::1", "::ffff:1.2.3.4", "fe80::1:2:3:4"}) {
    const IP a = *ParseIP(ip);
    EXPECT_EQ(IPString(a), a.to_string()) << ip;
  }
}

TEST(Unmap, TurnsMappedAddressesIntoIPv4) {
  EXPECT_EQ(Unmap(*ParseIP("::ffff:1.2.3.4")), *ParseIP("1.2.3.4"));
  EXPECT_TRUE(Unmap(*ParseIP("::ffff:1.2.3.4")).is_v4());
  // Addresses that are not mapped, of either family, must come back as they were.
  EXPECT_EQ(Unmap(*ParseIP("::1")), *ParseIP("::1"));
  EXPECT_EQ(Unmap(*ParseIP("10.0.0.1")), *ParseIP("10.0.0.1"));
}

TEST(ParseAddrPort, NeedsBracketsExactlyForIPv6) {
  auto v4 = ParseAddrPort("1.2.3.4:80");
  ASSERT_TRUE(v4.has_value());
  EXPECT_EQ(v4->port, 80);
  EXPECT_EQ(v4->String(), "1.2.3.4:80");
  // 65535 is the largest port that fits; the table below has 65536, which must be refused and not
  // wrap around to 0.
  auto v6 = ParseAddrPort("[::1]:65535");
  ASSERT_TRUE(v6.has_value());
  EXPECT_EQ(v6->String(), "[::1]:65535");
  EXPECT_EQ(v6->Tcp().port(), 65535);

  struct Bad {
    const char* in;
    const char* message;
  };
  // The rows follow the order of the checks only in part: "[::1:80" fails on its bracket before
  // the address is parsed, while the two bracket mismatches need a parsed address first.
  for (const Bad& c : std::initializer_list<Bad>{
           {"1.2.3.4", "not an ip:port"},
           {"1.2.3.4:", "no port"},
           {"1.2.3.4:65536", "invalid port \"65536\" parsing \"1.2.3.4:65536\""},
           {"1.2.3.4:-1", "invalid port \"-1\" parsing \"1.2.3.4:-1\""},
           {"[::1:80", "missing ]"},
           {"::1:80", "invalid ip:port \"::1:80\", IPv6 addresses must be surrounded by square brackets"},
           {"[1.2.3.4]:80", "invalid ip:port \"[1.2.3.4]:80\", square brackets can only be used with IPv6 addresses"},
           {"host:80", "ParseAddr(\"host\"): unable to parse IP"},
       }) {
    auto r = ParseAddrPort(c.in);
    ASSERT_FALSE(r.has_value()) << c.in;
    EXPECT_EQ(r.error().Message(), c.message);
  }
}

TEST(Addr, ShowsTheAddressOrItsText) {
  // With ip present the text field is ignored, so it can stay empty.
  Addr tcp{"tcp", AddrPort{*ParseIP("::1"), 443}, {}};
  EXPECT_EQ(tcp.String(), "[::1]:443");
  EXPECT_EQ(tcp.Network(), "tcp");
  // Without an ip, String() falls back to the text field, not to the network name, though both are
  // "pipe" here.
  Addr pipe{"pipe", std::nullopt, "pipe"};
  EXPECT_EQ(pipe.String(), "pipe");
}

}  // namespace
}  // namespace core::common::net
