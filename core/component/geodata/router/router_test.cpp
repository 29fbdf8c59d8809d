/*
 * Checks the list matcher, the prefix matcher, the prefix sort order and the matcher container
 * through their public calls. Small helpers turn readable text into protobuf messages and
 * addresses; each test builds a matcher from such messages and then asks it about names or
 * addresses on both sides of a boundary. Every test makes its own matchers or container, so the
 * tests share no state and can run in any order.
 */
#include <gtest/gtest.h>

#include <vector>

#include "core/common/net/addr.hpp"
#include "core/component/geodata/router/router.hpp"

namespace core::component::geodata::router {
namespace {

// The address of a literal (the tests only write valid ones).
std::optional<common::net::IP> Parse(const std::string& text) {
  boost::system::error_code ec;
  auto ip = boost::asio::ip::make_address(text, ec);
  if (ec) return std::nullopt;
  return ip;
}

// Takes the type as a plain int so that a test can also store a number outside the four declared
// types, such as 7.
Domain D(int type, const std::string& value) {
  Domain d;
  d.set_type(static_cast<Domain::Type>(type));
  d.set_value(value);
  return d;
}

CIDR C(const std::string& text, uint32_t prefix) {
  auto ip = Parse(text);
  EXPECT_TRUE(ip.has_value()) << text;
  CIDR c;
  if (ip->is_v4()) {
    auto b = ip->to_v4().to_bytes();
    c.set_ip(std::string(b.begin(), b.end()));
  } else {
    auto b = ip->to_v6().to_bytes();
    c.set_ip(std::string(b.begin(), b.end()));
  }
  c.set_prefix(prefix);
  return c;
}

// The parse result is dereferenced unchecked, so the text must be a valid literal.
bool M(const GeoIPMatcher& m, const std::string& text) { return m.Match(*Parse(text)); }

// The same list is built plain and negated, and the two must disagree on every name. "x.full.test"
// is the telling case: a Full entry covers no subdomain, whereas a RootDomain entry does.
TEST(DomainMatcher, KindsAndNegation) {
  std::vector<Domain> list = {D(Domain::RootDomain, "example.com"), D(Domain::Full, "full.test"),
                              D(Domain::Plain, "keyw"), D(Domain::Regex, "^re[0-9]+\\.")};
  auto m = NewMphMatcherGroup(list, false);
  ASSERT_TRUE(m.has_value());
  auto n = NewMphMatcherGroup(list, true);
  ASSERT_TRUE(n.has_value());
  for (const auto& [name, want] : std::vector<std::pair<std::string, bool>>{{"a.example.com", true},
                                                                            {"WWW.Example.COM", true},
                                                                            {"full.test", true},
                                                                            {"x.full.test", false},
                                                                            {"a-keyw-b.net", true},
                                                                            {"re12.org", true},
                                                                            {"other.org", false}}) {
    EXPECT_EQ((*m)->ApplyDomain(name), want) << name;
    EXPECT_EQ((*n)->ApplyDomain(name), !want) << name;
  }
  // Non-ASCII names go through the full case mapping.
  auto u = NewMphMatcherGroup(std::vector<Domain>{D(Domain::Full, "\xc3\xa4.test")}, false);
  // The entry holds the lower-case letter U+00E4 and the name its capital U+00C4, so an ASCII-only
  // fold would miss it.
  EXPECT_TRUE((*u)->ApplyDomain("\xc3\x84.test"));
}

TEST(DomainMatcher, RejectsUnknownTypeAndBadRegex) {
  // The number 7 is outside the four types, and its message is compared word for word. For the
  // regular expression only the failure is checked, because its text comes from the compiler.
  auto seven = NewMphMatcherGroup(std::vector<Domain>{D(7, "a")}, false);
  ASSERT_FALSE(seven.has_value());
  EXPECT_EQ(seven.error().Message(), "unsupported domain type 7");
  auto bad = NewMphMatcherGroup(std::vector<Domain>{D(Domain::Regex, "(")}, false);
  EXPECT_FALSE(bad.has_value());
  EXPECT_EQ(TypeName(Domain::RootDomain), "Domain");
  EXPECT_EQ(TypeValue("Full"), 3);
}

TEST(GeoIPMatcher, IPv4AndIPv6Prefixes) {
  GeoIPMatcher m("XX");
  std::vector<CIDR> list = {C("192.168.0.0", 16), C("10.1.2.3", 8), C("2001:db8::", 32)};
  ASSERT_TRUE(m.Init(list).has_value());
  EXPECT_TRUE(M(m, "10.1.2.3"));
  EXPECT_TRUE(M(m, "10.255.255.255"));  // 10.1.2.3/8 is held as 10.0.0.0/8
  EXPECT_TRUE(M(m, "192.168.7.7"));
  EXPECT_FALSE(M(m, "11.0.0.1"));
  EXPECT_FALSE(M(m, "9.255.255.255"));
  EXPECT_TRUE(M(m, "2001:db8:ffff::1"));
  EXPECT_FALSE(M(m, "2001:db9::1"));
  EXPECT_FALSE(M(m, "::ffff:10.1.2.3"));  // an IPv4-mapped address stays IPv6
}

TEST(GeoIPMatcher, OverlappingPrefixesAllMatch) {
  // Wider and narrower prefixes mixed, in any order: every covered address matches.
  std::vector<CIDR> list = {C("10.1.0.0", 16),   C("10.0.0.0", 8),    C("10.200.3.0", 24),   C("10.0.0.0", 16),
                            C("172.16.5.0", 24), C("172.16.0.0", 12), C("2001:db8:1::", 48), C("2001:db8::", 32)};
  GeoIPMatcher m;
  ASSERT_TRUE(m.Init(list).has_value());
  EXPECT_EQ(m.Size(), 3u);
  for (const char* in : {"10.1.0.1", "10.0.0.1", "10.2.0.1", "10.200.3.4", "10.255.0.1", "172.31.0.1", "172.16.5.9",
                         "172.20.0.1", "2001:db8:2::1", "2001:db8:1::1"}) {
    EXPECT_TRUE(M(m, in)) << in;
  }
  for (const char* out : {"11.0.0.1", "9.9.9.9", "172.32.0.1", "2001:db9::1"}) EXPECT_FALSE(M(m, out)) << out;
}

TEST(GeoIPMatcher, ReverseAndOddLengths) {
  GeoIPMatcher m;
  ASSERT_TRUE(m.Init(std::vector<CIDR>{C("10.0.0.0", 8)}).has_value());
  m.SetReverseMatch(true);
  EXPECT_FALSE(M(m, "10.1.2.3"));
  EXPECT_TRUE(M(m, "11.0.0.1"));
  const uint8_t five[5] = {10, 0, 0, 1, 0};
  // The reverse flag is still set here, so a length check that merely counted as "no match" would
  // come out true.
  EXPECT_FALSE(m.Match(std::span<const uint8_t>(five, 5)));
  EXPECT_FALSE(m.Match(std::span<const uint8_t>()));
  EXPECT_FALSE(GeoIPMatcher().Match(*Parse("1.2.3.4")));
}

TEST(GeoIPMatcher, BadLengthLeavesMatcherEmpty) {
  CIDR bad;
  bad.set_ip("abc");
  bad.set_prefix(8);
  GeoIPMatcher m;
  // The valid prefix stands before the bad one, so the last check shows that nothing loaded ahead
  // of the error is kept.
  auto st = m.Init(std::vector<CIDR>{C("10.0.0.0", 8), bad});
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Message(), "unexpect ip length: 3");
  EXPECT_FALSE(M(m, "10.0.0.1"));
}

TEST(GeoIPMatcher, PrefixEdges) {
  GeoIPMatcher all;
  // A prefix of 0 covers its whole address family, whatever address is written with it.
  ASSERT_TRUE(all.Init(std::vector<CIDR>{C("1.2.3.4", 0), C("::", 0)}).has_value());
  EXPECT_TRUE(M(all, "255.255.255.255"));
  EXPECT_TRUE(M(all, "ffff::1"));
  GeoIPMatcher host;
  // The /65 puts the boundary one bit into the lower 64-bit half: 7fff has that bit clear and
  // matches, 8000 has it set and does not.
  ASSERT_TRUE(
      host.Init(std::vector<CIDR>{C("1.2.3.4", 32), C("2001:db8::1", 128), C("2001:db8:0:1::", 65)}).has_value());
  EXPECT_TRUE(M(host, "1.2.3.4"));
  EXPECT_FALSE(M(host, "1.2.3.5"));
  EXPECT_TRUE(M(host, "2001:db8::1"));
  EXPECT_FALSE(M(host, "2001:db8::2"));
  EXPECT_TRUE(M(host, "2001:db8:0:1:7fff::1"));
  EXPECT_FALSE(M(host, "2001:db8:0:1:8000::1"));
}

TEST(CIDRList, Order) {
  EXPECT_TRUE(CIDRLess(C("9.0.0.0", 8), C("10.0.0.0", 8)));
  EXPECT_TRUE(CIDRLess(C("255.0.0.0", 8), C("::", 0)));
  EXPECT_TRUE(CIDRLess(C("10.0.0.0", 8), C("10.0.0.0", 16)));
  EXPECT_FALSE(CIDRLess(C("10.0.0.0", 16), C("10.0.0.0", 8)));
}

TEST(GeoIPMatcherContainer, OneMatcherPerCodeAndFlag) {
  GeoIPMatcherContainer c;
  GeoIP cn;
  cn.set_country_code("CN");
  *cn.add_cidr() = C("10.0.0.0", 8);
  auto a = c.Add(cn);
  auto b = c.Add(cn);
  ASSERT_TRUE(a.has_value() && b.has_value());
  // Comparing pointers rather than answers proves that the second call returned the stored object.
  EXPECT_EQ(a->get(), b->get());
  GeoIP rev = cn;
  rev.set_reverse_match(true);
  auto r = c.Add(rev);
  EXPECT_NE(r->get(), a->get());
  EXPECT_FALSE((*r)->Match(*Parse("10.0.0.1")));
  GeoIP lower = cn;
  lower.set_country_code("cn");
  EXPECT_NE(c.Add(lower)->get(), a->get());
  GeoIP empty = cn;
  empty.set_country_code("");
  // Both temporary results live until the end of the expression, so the second matcher cannot
  // reuse the first one's address and look the same.
  EXPECT_NE(c.Add(empty)->get(), c.Add(empty)->get());
  GeoIP bad;
  bad.set_country_code("BAD");
  // A one-byte address makes Init fail, and Add must pass that error on.
  bad.add_cidr()->set_ip("x");
  EXPECT_FALSE(c.Add(bad).has_value());
}

}  // namespace
}  // namespace core::component::geodata::router
