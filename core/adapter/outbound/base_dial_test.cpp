/*
 * Checks how an adapter's settings turn into dial options and how a server's "host:port" turns
 * into a UDP address. The option tests fold the list with applyOptions and look at the resulting
 * fields, so they cover order and precedence. The address test puts a fake resolver in place of
 * the proxy-server one, so its answers come from the names set there.
 */
#include <gtest/gtest.h>

#include "core/adapter/outbound/base.hpp"
#include "core/component/dialer/options.hpp"
#include "core/component/resolver/resolver.hpp"
#include "testing/fake_resolver.hpp"

namespace core::adapter::outbound {
namespace {

namespace task = common::task;
namespace dialer = component::dialer;
namespace resolver = component::resolver;
using testing_support::FakeResolver;
using testing_support::ScopedStore;

// make_address throws on malformed text, so a mistyped literal stops the test.
net::IP ip(const char* s) { return boost::asio::ip::make_address(s); }

TEST(BaseDialOptions, AdapterSettingsFollowAndWinOverTheCallers) {
  BaseOption o;
  o.Name = "p";
  o.Interface = "eth9";
  o.RoutingMark = 7;
  o.TFO = true;
  o.Prefer = constant::NewDNSPrefer("ipv4");
  Base b(o);
  // The caller's interface and mark come first in the list and are overwritten by eth9 and 7,
  // since a later option replaces an earlier one.
  auto opt = dialer::applyOptions(
      b.DialOptions({dialer::WithInterface("caller0"), dialer::WithRoutingMark(1), dialer::WithAddrReuse(true)}));
  EXPECT_EQ(opt.interfaceName, "eth9");
  EXPECT_EQ(opt.routingMark, 7);
  EXPECT_EQ(opt.network, 4);
  EXPECT_TRUE(opt.tfo);
  EXPECT_TRUE(opt.addrReuse);  // what the adapter does not set stays the caller's

  // Nothing set: the caller's options alone.
  Base plain(BaseOption{.Name = "q"});
  auto kept = dialer::applyOptions(plain.DialOptions({dialer::WithInterface("caller0")}));
  EXPECT_EQ(kept.interfaceName, "caller0");
  EXPECT_EQ(plain.DialOptions({}).size(), 0u);
}

// An "only" text sets network and leaves prefer at 0, a "-prefer" text does the reverse. A
// different case, a trailing space or an unknown word leaves both at 0, the same as "dual".
TEST(BaseDialOptions, IpVersionTextsMatchExactly) {
  struct Case {
    std::string text;
    int network, prefer;
  } cases[] = {
      {"dual", 0, 0}, {"ipv4", 4, 0}, {"ipv6", 6, 0},  {"ipv4-prefer", 0, 4}, {"ipv6-prefer", 0, 6},
      {"IPv4", 0, 0}, {"", 0, 0},     {"ipv4 ", 0, 0}, {"both", 0, 0},
  };
  for (const auto& c : cases) {
    Base b(BaseOption{.Name = "p", .Prefer = constant::NewDNSPrefer(c.text)});
    auto opt = dialer::applyOptions(b.DialOptions({}));
    EXPECT_EQ(opt.network, c.network) << c.text;
    EXPECT_EQ(opt.prefer, c.prefer) << c.text;
  }
}

TEST(ResolveUDPAddr, ResolvesProxyServerNamesByPreference) {
  auto r = std::make_shared<FakeResolver>();
  // The IPv6 address sits between two IPv4 ones, so a result shows selection by family and not
  // just by position.
  r->Set("dual.test", {ip("10.0.0.1"), ip("2001:db8::1"), ip("10.0.0.2")});
  r->Set("six.test", {ip("2001:db8::6")});
  // A lookup that succeeds with no addresses, which leads to the "no suitable address found" error
  // built by the resolving function itself.
  r->Set("none.test", {});
  ScopedStore<resolver::ResolverPtr> use(resolver::ProxyServerHostResolver, r);
  ScopedStore<bool> v6(resolver::DisableIPv6, false);
  auto ctx = task::Context::Background();

  struct Case {
    std::string address;
    DNSPrefer prefer;
    std::string want;  // an address, or "!" followed by the error
  } cases[] = {
      {"dual.test:53", DNSPrefer::DualStack, "10.0.0.1:53"},
      {"dual.test:53", DNSPrefer::IPv4Prefer, "10.0.0.1:53"},
      {"dual.test:53", DNSPrefer::IPv6Prefer, "[2001:db8::1]:53"},
      {"dual.test:53", DNSPrefer::IPv6Only, "[2001:db8::1]:53"},
      {"six.test:443", DNSPrefer::DualStack, "[2001:db8::6]:443"},  // no IPv4: the first address
      {"1.2.3.4:9", DNSPrefer::IPv6Prefer, "1.2.3.4:9"},
      {"none.test:53", DNSPrefer::DualStack, "!address none.test:53: no suitable address found"},
      {"dual.test", DNSPrefer::DualStack, "!address dual.test: missing port in address"},
  };
  for (const auto& c : cases) {
    auto got = task::RunSync(resolveUDPAddrWithPrefer(ctx, "udp", c.address, c.prefer));
    // A leading "!" marks an expected failure; front() needs want to be non-empty in each row.
    if (c.want.front() == '!') {
      ASSERT_FALSE(got) << c.address;
      EXPECT_EQ(got.error().Message(), c.want.substr(1)) << c.address;
    } else {
      ASSERT_TRUE(got) << c.address << ": " << got.error().Message();
      EXPECT_EQ(got->String(), c.want) << c.address;
    }
  }

  auto one = task::RunSync(resolveUDPAddr(ctx, "udp", "six.test:53"));
  ASSERT_TRUE(one) << one.error().Message();
  EXPECT_EQ(one->String(), "[2001:db8::6]:53");
  // The name resolves, but only to 2001:db8::6, so the failure comes from the family check after
  // the lookup.
  auto wrongFamily = task::RunSync(resolveUDPAddr(ctx, "udp4", "six.test:53"));
  ASSERT_FALSE(wrongFamily);
  EXPECT_EQ(wrongFamily.error().Message(), "address six.test:53: no suitable address found");
}

}  // namespace
}  // namespace core::adapter::outbound
