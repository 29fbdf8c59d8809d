/*
 * Tests the stub resolver against a local dnsmasq, a silent UDP socket and a resolv.conf in a
 * temporary directory. The lookup tests build a Client with a fixed server list and run its
 * coroutine to the end with RunSync. The last test uses the file instead and moves a fake clock by
 * hand, so the recheck time passes without waiting.
 */
#include "core/component/resolver/dnsclient/client.hpp"

#include <filesystem>

#include <gtest/gtest.h>

#include "core/common/clock/clock.hpp"
#include "core/common/net/tcp.hpp"
#include "core/common/task/runtime.hpp"
#include "testing/dnsmasq.hpp"
#include "testing/testing.hpp"

namespace core::component::resolver::dnsclient {
namespace {

namespace net = common::net;
namespace task = common::task;
using common::task::Context;

std::vector<std::string> texts(const std::vector<net::IP>& ips) {
  std::vector<std::string> out;
  for (const auto& ip : ips) out.push_back(ip.to_string());
  return out;
}

Config only(const std::vector<std::string>& servers) {
  Config c;
  c.servers = servers;
  c.timeout = std::chrono::seconds(5);
  // A single round means that success can't come from asking a server a second time.
  c.attempts = 1;
  return c;
}

class StubClient : public ::testing::Test {
 protected:
  // Built anew for each test, so the queries one test sees are its own. The entry without an
  // address makes the server deny that nx.test exists.
  testing_support::Dnsmasq dns{{"--address=/a.test/10.1.2.3", "--address=/nx.test/"}};
};

TEST_F(StubClient, AsksTheNameServerForAddresses) {
  ASSERT_TRUE(dns.Ready()) << dns.Log();
  Client c(only({dns.Server()}));
  auto v4 = task::RunSync(c.LookupIPv4(Context::Background(), "a.test"));
  ASSERT_TRUE(v4) << v4.error().Message();
  EXPECT_EQ(texts(*v4), (std::vector<std::string>{"10.1.2.3"}));
  EXPECT_TRUE(dns.Queried("a.test", std::chrono::seconds(5))) << dns.Log();

  // The server refuses AAAA for this name; both families together still give the IPv4 answer.
  auto both = task::RunSync(c.LookupIP(Context::Background(), "a.test"));
  ASSERT_TRUE(both) << both.error().Message();
  EXPECT_EQ(texts(*both), (std::vector<std::string>{"10.1.2.3"}));
}

TEST_F(StubClient, NameThatDoesNotExistIsNoSuchHost) {
  ASSERT_TRUE(dns.Ready()) << dns.Log();
  Client c(only({dns.Server()}));
  auto r = task::RunSync(c.LookupIPv4(Context::Background(), "nx.test"));
  ASSERT_FALSE(r);
  // The message names the server that gave the verdict, so the text depends on the port in use.
  EXPECT_EQ(r.error().Message(), "lookup nx.test on " + dns.Server() + ": no such host");
}

TEST_F(StubClient, MovesOnToTheNextServerWhenOneIsUnreachable) {
  ASSERT_TRUE(dns.Ready()) << dns.Log();
  // Nothing listens there: the port-unreachable answer ends that try at once.
  const std::string dead = "127.0.0.1:" + std::to_string(testing_support::FreePort(true));
  // The dead server stands first, so the answer can only come from moving on within the one round.
  Client c(only({dead, dns.Server()}));
  auto r = task::RunSync(c.LookupIPv4(Context::Background(), "a.test"));
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(texts(*r), (std::vector<std::string>{"10.1.2.3"}));
}

TEST_F(StubClient, LiteralsAnswerThemselvesWithoutAQuery) {
  // No DNS server is set up for this test, so the answers have to come from the literal itself.
  Client c(only({"127.0.0.1:1"}));
  auto r = task::RunSync(c.LookupIP(Context::Background(), "192.0.2.7"));
  ASSERT_TRUE(r);
  EXPECT_EQ(texts(*r), (std::vector<std::string>{"192.0.2.7"}));
  auto v6 = task::RunSync(c.LookupIPv6(Context::Background(), "192.0.2.7"));
  ASSERT_TRUE(v6);
  // The wrong family gives success with an empty list, not an error.
  EXPECT_TRUE(v6->empty());
}

TEST(StubClientTcp, TruncatedAnswerIsAskedAgainOverTcpThroughTheDialFunction) {
  // A hundred addresses do not fit the advertised UDP payload.
  std::vector<std::string> args;
  std::vector<std::string> want;
  // An A record takes 16 bytes even with a compressed name, so the answers alone need 1,600 bytes.
  for (int i = 1; i <= 100; ++i) {
    want.push_back("10.2.0." + std::to_string(i));
    args.push_back("--host-record=big.test," + want.back());
  }
  testing_support::Dnsmasq dns(args);
  ASSERT_TRUE(dns.Ready()) << dns.Log();

  auto networks = std::make_shared<std::vector<std::string>>();
  // Shared ownership lets the dial function, which the client keeps, hold the list and its mutex
  // for as long as it may be called.
  auto mu = std::make_shared<std::mutex>();
  Client c(only({dns.Server()}));
  c.SetDial([networks, mu](Context ctx, std::string network, std::string address) {
    {
      // The inner block frees the mutex before dialling starts.
      std::lock_guard lock(*mu);
      networks->push_back(network);
    }
    return PlainDial(std::move(ctx), std::move(network), std::move(address));
  });
  auto r = task::RunSync(c.LookupIPv4(Context::Background(), "big.test"));
  ASSERT_TRUE(r) << r.error().Message();
  auto got = texts(*r);
  // Both lists are sorted because the server may give the addresses in another order.
  std::sort(got.begin(), got.end());
  std::sort(want.begin(), want.end());
  EXPECT_EQ(got, want);
  // Exactly two connections are opened: the UDP question and its repetition over TCP.
  EXPECT_EQ(*networks, (std::vector<std::string>{"udp", "tcp"}));
}

TEST(StubClientTimeout, GivesUpWhenTheContextEnds) {
  // A UDP socket that never answers.
  auto silent = net::ListenUdp(net::AddrPort{net::IPv4::loopback(), 0});
  ASSERT_TRUE(silent);
  Client c(only({(*silent)->LocalAddr().String()}));
  // The 200 ms are far below the 5 seconds allowed per server, so it is the caller's deadline that
  // ends the lookup.
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), std::chrono::milliseconds(200));
  auto r = task::RunSync(c.LookupIPv4(ctx, "a.test"));
  cancel();
  ASSERT_FALSE(r);
  EXPECT_TRUE(common::errors::IsTimeout(r.error())) << r.error().Message();
}

}  // namespace
// The file is looked at again only after the recheck time, not on every lookup; a change
// then shows.
TEST(StubClientConfig, NoticesAChangedResolvConfWithinTheRecheckTime) {
  // Time stands still unless the test advances it, so the first two reads fall into the same
  // recheck period however slowly the test runs.
  common::clock::FakeClock clock;
  common::clock::ScopedClock use(clock);
  testing_support::TempDir dir;
  const std::string path = dir.Join("resolv.conf");
  dir.Write("resolv.conf", "nameserver 10.0.0.1\n");
  Client c(path);
  EXPECT_EQ(c.CurrentConfig().servers, std::vector<std::string>{"10.0.0.1:53"});
  dir.Write("resolv.conf", "nameserver 10.0.0.2\n");
  // Moves the modification time on by 10 seconds. Two quick writes could carry the same time, and
  // the client would then take the file for unchanged.
  std::filesystem::last_write_time(path, std::filesystem::last_write_time(path) + std::chrono::seconds(10));
  EXPECT_EQ(c.CurrentConfig().servers, std::vector<std::string>{"10.0.0.1:53"}) << "within the recheck time";
  // One second past the limit of 5, so the next call looks at the file again.
  clock.Advance(Client::kRecheck + std::chrono::seconds(1));
  EXPECT_EQ(c.CurrentConfig().servers, std::vector<std::string>{"10.0.0.2:53"});
  // A file that goes away leaves the built-in servers.
  std::filesystem::remove(path);
  clock.Advance(Client::kRecheck + std::chrono::seconds(1));
  EXPECT_EQ(c.CurrentConfig().servers, (std::vector<std::string>{"127.0.0.1:53", "[::1]:53"}));
}

}  // namespace core::component::resolver::dnsclient
