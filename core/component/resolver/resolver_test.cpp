/*
 * Checks which source answers a name lookup and in what order: the hosts table, an IP literal, the
 * resolver passed in, the installed default and last the stub client. The instances under test are
 * process-wide, so each test puts its own in place through ScopedStore objects that live as long
 * as the test body. Lookups are coroutines and are run to their end with RunSync, so the checks
 * after them see the final state. A fake resolver's call count is the evidence of whether a lookup
 * reached it or was answered earlier.
 */
#include "core/component/resolver/resolver.hpp"

#include <map>

#include <gtest/gtest.h>

#include "core/component/resolver/dnsclient/client.hpp"
#include "testing/dnsmasq.hpp"
#include "testing/fake_resolver.hpp"

namespace core::component::resolver {
namespace {

namespace net = common::net;
namespace task = common::task;
using testing_support::FakeResolver;
using testing_support::MakeHosts;
using testing_support::ScopedStore;

// The parse result is dereferenced unchecked, so pass valid literals only.
IP ip(const char* s) { return *net::ParseIP(s); }

// A failed lookup gives an empty list, just like an empty answer. Comparing with a non-empty list
// therefore catches both, but a test that expects a failure has to look at the result itself.
std::vector<std::string> texts(const Result<std::vector<IP>>& r) {
  std::vector<std::string> out;
  if (r) {
    for (const auto& a : *r) out.push_back(a.to_string());
  }
  return out;
}

Context bg() { return Context::Background(); }

TEST(ResolverFront, HostsEntryAnswersWithoutAskingAnyResolver) {
  auto r = std::make_shared<FakeResolver>();
  // The pattern "+.h.test" covers the bare name as well as names below it: both "a.h.test" and
  // "h.test" get 10.0.0.7.
  ScopedStore hosts(DefaultHosts, MakeHosts({{"+.h.test", "10.0.0.7"}, {"six.test", "2001:db8::7"}}));
  // DisableIPv6 starts true, and the IPv6-only lookup below would then fail with ErrIPv6Disabled.
  ScopedStore v6(DisableIPv6, false);
  EXPECT_EQ(texts(task::RunSync(LookupIPWithResolver(bg(), "a.h.test", r))), (std::vector<std::string>{"10.0.0.7"}));
  EXPECT_EQ(texts(task::RunSync(LookupIPv4WithResolver(bg(), "h.test", r))), (std::vector<std::string>{"10.0.0.7"}));
  EXPECT_EQ(texts(task::RunSync(LookupIPv6WithResolver(bg(), "six.test", r))),
            (std::vector<std::string>{"2001:db8::7"}));
  EXPECT_EQ(r->Calls(), 0);

  // An entry of the other family is passed over and the resolver is asked.
  r->Set("six.test", {ip("192.0.2.1")});
  EXPECT_EQ(texts(task::RunSync(LookupIPv4WithResolver(bg(), "six.test", r))), (std::vector<std::string>{"192.0.2.1"}));
  // The count moves from 0 to 1: the IPv6 entry for six.test could not serve an IPv4 request, so
  // the lookup went on to the resolver.
  EXPECT_EQ(r->Calls(), 1);
}

TEST(ResolverFront, DisabledIPv6StillLetsAHostsEntryThrough) {
  ScopedStore hosts(DefaultHosts, MakeHosts({{"six.test", "2001:db8::7"}}));
  ScopedStore v6(DisableIPv6, true);
  auto r = std::make_shared<FakeResolver>();
  EXPECT_EQ(texts(task::RunSync(LookupIPWithResolver(bg(), "six.test", r))), (std::vector<std::string>{"2001:db8::7"}));
  // The IPv6-only lookup lets the switch win over the table: it fails although six.test has an
  // entry that the dual lookup has just returned.
  auto only6 = task::RunSync(LookupIPv6WithResolver(bg(), "six.test", r));
  ASSERT_FALSE(only6);
  EXPECT_TRUE(only6.error() == ErrIPv6Disabled);
  EXPECT_EQ(only6.error().Message(), "ipv6 disabled");

  // With IPv6 off, a dual lookup through a resolver asks it for IPv4 only.
  r->Set("dual.test", {ip("192.0.2.1"), ip("2001:db8::1")});
  EXPECT_EQ(texts(task::RunSync(LookupIPWithResolver(bg(), "dual.test", r))), (std::vector<std::string>{"192.0.2.1"}));
}

TEST(ResolverFront, LiteralsOfTheWrongFamilyAreAVersionError) {
  // With IPv6 off, the family 6 cases would end in ErrIPv6Disabled and not show how literals are
  // treated.
  ScopedStore v6(DisableIPv6, false);
  auto r = std::make_shared<FakeResolver>();
  struct Case {
    const char* host;
    int family;
    const char* want;  // nullptr: ErrIPVersion
  } cases[] = {
      {"::1", 4, nullptr},      {"::ffff:10.0.0.1", 4, "::ffff:10.0.0.1"}, {"10.0.0.1", 4, "10.0.0.1"},
      {"10.0.0.1", 6, nullptr}, {"2001:db8::1", 6, "2001:db8::1"},         {"::ffff:10.0.0.1", 6, "::ffff:10.0.0.1"},
  };
  for (const auto& c : cases) {
    auto got = task::RunSync(c.family == 4 ? LookupIPv4WithResolver(bg(), c.host, r)
                                           : LookupIPv6WithResolver(bg(), c.host, r));
    if (c.want) {
      EXPECT_EQ(texts(got), (std::vector<std::string>{c.want})) << c.host << " v" << c.family;
    } else {
      ASSERT_FALSE(got) << c.host << " v" << c.family;
      EXPECT_TRUE(got.error() == ErrIPVersion);
      EXPECT_EQ(got.error().Message(), "ip version error");
    }
  }
  // A literal is answered or refused before the resolver's turn; one of the wrong family is not
  // passed on as if it were a name.
  EXPECT_EQ(r->Calls(), 0);
}

TEST(ResolverFront, ProxyServerResolveFallsBackToTheDefaultButLookupDoesNot) {
  auto proxy = std::make_shared<FakeResolver>();
  proxy->FailWith(Error("proxy dns down"));
  auto def = std::make_shared<FakeResolver>();
  def->Set("srv.test", {ip("192.0.2.9")});
  ScopedStore p(ProxyServerHostResolver, ResolverPtr(proxy));
  ScopedStore d(DefaultResolver, ResolverPtr(def));
  ScopedStore v6(DisableIPv6, false);

  // The proxy resolver fails first, and the default one then supplies 192.0.2.9.
  auto resolved = task::RunSync(ResolveProxyServerHost(bg(), "srv.test"));
  ASSERT_TRUE(resolved) << resolved.error().Message();
  EXPECT_EQ(resolved->to_string(), "192.0.2.9");

  auto looked = task::RunSync(LookupIPProxyServerHost(bg(), "srv.test"));
  ASSERT_FALSE(looked);
  EXPECT_EQ(looked.error().Message(), "proxy dns down");
  // The single call belongs to the resolve above. A count of 2 would mean that the lookup had also
  // fallen back, hiding the proxy resolver's error.
  EXPECT_EQ(def->Calls(), 1);
}

TEST(ResolverFront, ResolveOfAnEmptyAnswerNamesTheHost) {
  auto r = std::make_shared<FakeResolver>();
  r->Set("empty.test", {});
  auto got = task::RunSync(ResolveIPv4WithResolver(bg(), "empty.test", r));
  ASSERT_FALSE(got);
  // The error still compares equal to ErrIPNotFound although its text carries the host, so callers
  // can test for the kind and log the name.
  EXPECT_TRUE(got.error() == ErrIPNotFound);
  EXPECT_EQ(got.error().Message(), "couldn't find ip: empty.test");
}

TEST(ResolverFront, ResolvePicksEveryAddressOfTheAnswer) {
  auto r = std::make_shared<FakeResolver>();
  r->Set("three.test", {ip("192.0.2.1"), ip("192.0.2.2"), ip("192.0.2.3")});
  std::map<std::string, int> seen;
  // With a uniform choice each address is expected 1000 times, with a standard deviation of about
  // 26. The bound of 750 lies more than nine deviations below that, so chance alone practically
  // never fails the test.
  const int rounds = 3000;
  for (int i = 0; i < rounds; ++i) {
    auto got = task::RunSync(ResolveIPv4WithResolver(bg(), "three.test", r));
    ASSERT_TRUE(got);
    ++seen[got->to_string()];
  }
  // An address that was never picked has no entry in the map, so the loop below could not notice
  // it.
  ASSERT_EQ(seen.size(), 3u);
  // A uniform choice puts about a thousand on each; far below that means a skewed choice.
  for (const auto& [addr, n] : seen) EXPECT_GT(n, rounds / 4) << addr;
}

TEST(ResolverFront, EnhancerAndLocalServerHelpersWithoutInstances) {
  ScopedStore e(DefaultEnhancer, EnhancerPtr());
  ScopedStore s(DefaultLocalServer, LocalServerPtr());
  EXPECT_FALSE(FakeIPEnabled());
  EXPECT_FALSE(MappingEnabled());
  EXPECT_FALSE(IsFakeIP(ip("198.18.0.5")));
  EXPECT_FALSE(IsFakeBroadcastIP(ip("198.18.255.255")));
  EXPECT_FALSE(IsExistFakeIP(ip("198.18.0.5")));
  // Without an enhancer there is nothing to flush, and that counts as success, while the message
  // chain below reports an error when it has no server.
  EXPECT_TRUE(FlushFakeIP());
  EXPECT_FALSE(FindHostByIP(ip("198.18.0.5")).second);
  auto q = dnsclient::NewQuery("a.test", dnsclient::TypeA);
  auto served = task::RunSync(ServeMsg(bg(), q->Clone()));
  ASSERT_FALSE(served);
  EXPECT_TRUE(served.error() == ErrIPNotFound);
}

TEST(ResolverFront, EnhancerAndLocalServerHelpersAskTheInstalledOnes) {
  auto enh = std::make_shared<testing_support::FakeEnhancer>();
  enh->fakeIP = true;
  enh->mapping = true;
  enh->InsertHostByIP(ip("198.18.0.5"), "fake.test");
  auto srv = std::make_shared<testing_support::FakeLocalServer>();
  // The pointer is converted to the interface type that the atomic holds. It still shares the
  // object with enh, so the fields set above are what the helpers report.
  ScopedStore e(DefaultEnhancer, EnhancerPtr(enh));
  ScopedStore s(DefaultLocalServer, LocalServerPtr(srv));
  EXPECT_TRUE(FakeIPEnabled());
  EXPECT_TRUE(MappingEnabled());
  EXPECT_TRUE(IsFakeIP(ip("198.18.0.5")));
  EXPECT_EQ(FindHostByIP(ip("198.18.0.5")), (std::pair<std::string, bool>{"fake.test", true}));
  auto q = dnsclient::NewQuery("a.test", dnsclient::TypeA);
  // ServeMsg takes its message by value; the clone leaves q intact, so its ID can be compared with
  // the reply's.
  auto served = task::RunSync(ServeMsg(bg(), q->Clone()));
  ASSERT_TRUE(served);
  EXPECT_EQ(served->Id(), q->Id());
  EXPECT_EQ(srv->served, 1);
}

// With DNS off the process's stub client answers; a hosts entry answers before it.
TEST(ResolverFrontStub, BuiltInClientAnswersWhenNoResolverIsInstalled) {
  testing_support::Dnsmasq dns({"--address=/a.test/10.1.2.3", "--address=/marker.test/10.9.9.9"});
  ASSERT_TRUE(dns.Ready()) << dns.Log();
  dnsclient::Config cfg;
  cfg.servers = {dns.Server()};
  cfg.attempts = 1;
  dnsclient::Default().SetConfig(cfg);
  // An installed resolver would be asked before the stub client, so the default one is emptied for
  // this test.
  ScopedStore d(DefaultResolver, ResolverPtr());
  ScopedStore p(ProxyServerHostResolver, ResolverPtr());
  ScopedStore hosts(DefaultHosts, MakeHosts({{"hosts-only.test", "10.7.7.7"}}));

  auto got = task::RunSync(ResolveIP(bg(), "a.test"));
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(got->to_string(), "10.1.2.3");
  // The server's log may lag behind its answer, hence the wait of up to five seconds.
  EXPECT_TRUE(dns.Queried("a.test", std::chrono::seconds(5))) << dns.Log();

  auto fromHosts = task::RunSync(ResolveIP(bg(), "hosts-only.test"));
  ASSERT_TRUE(fromHosts);
  EXPECT_EQ(fromHosts->to_string(), "10.7.7.7");
  // Queries are logged in the order they arrive: once the later marker query shows, an earlier
  // query for the hosts name would show too.
  ASSERT_TRUE(task::RunSync(ResolveIP(bg(), "marker.test")));
  ASSERT_TRUE(dns.Queried("marker.test", std::chrono::seconds(5))) << dns.Log();
  EXPECT_FALSE(dns.Queried("hosts-only.test")) << dns.Log();

  // The stub client is shared by the whole process, and this configuration would otherwise stay in
  // place for tests that run later.
  dnsclient::Default().SetConfig(std::nullopt);
}

}  // namespace
}  // namespace core::component::resolver
