/*
 * Checks the Linux device and the interface monitors against a live kernel, with the output of ip
 * and nft as the witness. The device tests open a device, read back what the kernel holds, then
 * close it. The route choice is tested on hand-made candidates without touching the kernel, while
 * the monitor test changes real routes and waits for the change to be noticed. Tests that alter
 * the network go on only inside a network namespace.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "testing/netns.hpp"
#include "testing/testing.hpp"
#include "tunstack/monitor.hpp"
#include "tunstack/tun.hpp"

namespace tunstack {
namespace {

using testing_support::CommandOutput;
using testing_support::Sh;
using namespace std::chrono_literals;

Prefix prefix(const char* ip, int bits) { return {.addr = boost::asio::ip::make_address(ip), .bits = bits}; }

// Resumes one character after each hit, so overlapping matches count too: "aa" is found twice in
// "aaa".
size_t count(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

// The device with auto-route and strict route in a namespace of the test's own: its address,
// MTU, routes, rules and filters, and nothing of them left after Close; what a crashed run left
// behind is replaced, not doubled.
TEST(TunDevice, RoutesRulesAndFiltersComeAndGo) {
  // The return matters: the commands below change links, rules and filters of whichever namespace
  // they run in.
  if (!testing_support::InNetns()) return testing_support::RerunInNetns();
  if (!testing_support::RequireProgram("nft", "nftables")) return;
  ASSERT_TRUE(Sh("ip link set lo up"));
  // A crash's leftovers: the device's rule and filter table.
  ASSERT_TRUE(Sh("ip rule add pref 9002 lookup 2022 && nft add table inet Zeph_tun7"));

  // TableIndex stays 0, so the device takes table 2022, the one the planted rule points to. The
  // planted filter table matches as well: its name is the default tunnel type, an underscore and
  // the device name.
  Options o{.Name = "tun7",
            .Inet4Address = {prefix("198.18.0.1", 30)},
            .MTU = 1400,
            .AutoRoute = true,
            .StrictRoute = true,
            .Inet4RouteAddress = {prefix("1.0.0.0", 8), prefix("2.0.0.0", 7)},
            .ProtectMark = 0x2023};
  auto dev = Open(o);
  ASSERT_TRUE(dev) << dev.error().Message();
  const std::string link = CommandOutput("ip -o addr show dev tun7; ip -o link show tun7");
  EXPECT_NE(link.find("198.18.0.1/30"), std::string::npos) << link;
  EXPECT_NE(link.find("mtu 1400"), std::string::npos) << link;
  EXPECT_NE(link.find("UP"), std::string::npos) << link;
  const std::string routes = CommandOutput("ip route show table 2022");
  EXPECT_NE(routes.find("1.0.0.0/8 dev tun7"), std::string::npos) << routes;
  EXPECT_NE(routes.find("2.0.0.0/7 dev tun7"), std::string::npos) << routes;
  // A route list replaces the default route instead of adding to it.
  EXPECT_EQ(routes.find("default"), std::string::npos) << routes;
  const std::string rules = CommandOutput("ip rule");
  // The planted rule had priority 9002, the same as the device's own. A count of one shows that
  // RemoveLeftovers deleted it before autoRoute added the new one.
  EXPECT_EQ(count(rules, "lookup 2022"), 1u) << rules;
  EXPECT_NE(rules.find("9000:\tfrom all fwmark 0x2023 lookup main"), std::string::npos) << rules;
  EXPECT_NE(rules.find("9001:\tfrom all lookup main suppress_prefixlength 0"), std::string::npos) << rules;
  const std::string filters = CommandOutput("nft list table inet Zeph_tun7");
  EXPECT_NE(filters.find("udp dport 53 drop"), std::string::npos) << filters;
  // Present because Inet6Address is empty; with an IPv6 address strictRoute leaves this rule out.
  EXPECT_NE(filters.find("meta nfproto ipv6 drop"), std::string::npos) << filters;
  // nft prints the mark padded to eight hex digits, though the script passed it as 0x2023.
  EXPECT_NE(filters.find("meta mark 0x00002023 accept"), std::string::npos) << filters;
  // No IPv6 routes without an IPv6 address.
  EXPECT_EQ(CommandOutput("ip -6 route show table 2022"), "");

  EXPECT_TRUE((*dev)->Close());
  EXPECT_TRUE((*dev)->Close());  // a second close does nothing
  EXPECT_EQ(CommandOutput("ip -o link show tun7 2>/dev/null"), "");
  // Routes vanish with their interface, but these rules name only a table, so Close has to delete
  // each one itself.
  const std::string after = CommandOutput("ip rule");
  EXPECT_EQ(after.find("2022"), std::string::npos) << after;
  EXPECT_EQ(after.find("suppress_prefixlength"), std::string::npos) << after;
  EXPECT_EQ(CommandOutput("nft list tables"), "");
  // enter() refuses the call once closed_ is set, so the write fails before it reaches a
  // descriptor number that may by then belong to something else.
  auto n = (*dev)->Write(std::vector<uint8_t>(20));
  EXPECT_FALSE(n);
}

TEST(TunDevice, DefaultRouteWithoutRouteListAndBadNames) {
  if (!testing_support::InNetns()) return testing_support::RerunInNetns();
  ASSERT_TRUE(Sh("ip link set lo up"));
  // Both route lists are empty, so autoRoute falls back to a default route, once for each family
  // that has an address.
  auto dev = Open({.Name = "tun8",
                   .Inet4Address = {prefix("198.18.0.1", 30)},
                   .Inet6Address = {prefix("fdfe:dcba:9876::1", 126)},
                   .MTU = 9000,
                   .AutoRoute = true});
  ASSERT_TRUE(dev) << dev.error().Message();
  EXPECT_NE(CommandOutput("ip route show table 2022").find("default dev tun8"), std::string::npos);
  EXPECT_NE(CommandOutput("ip -6 route show table 2022").find("default dev tun8"), std::string::npos);
  // The IPv6 address is usable at once: no duplicate address detection.
  EXPECT_EQ(CommandOutput("ip -6 addr show dev tun8").find("tentative"), std::string::npos);
  EXPECT_TRUE((*dev)->Close());
  // Empty, a space, 18 characters where 15 is the limit, and a slash: ValidDeviceName turns each
  // down before Open touches /dev/net/tun.
  for (const char* bad : {"", "a name", "much-too-long-name", "x/y"}) {
    auto d = Open({.Name = bad, .Inet4Address = {prefix("198.18.0.1", 30)}});
    EXPECT_FALSE(d) << bad;
  }
}

TEST(DefaultRoute, LowestMetricOfAUsableInterfaceWins) {
  const auto gw = std::optional<core::common::net::IP>(boost::asio::ip::make_address("10.0.0.1"));
  const auto reserved = std::optional<core::common::net::IP>(boost::asio::ip::make_address("25.255.255.254"));
  std::vector<RouteCandidate> c{
      {.interfaceName = "eth0", .interfaceIndex = 2, .nextHop = gw, .metric = 35, .up = true},
      {.interfaceName = "eth1", .interfaceIndex = 3, .nextHop = gw, .metric = 35, .up = true},
  };
  EXPECT_EQ(PickDefaultRoute(c)->interfaceName, "eth0");  // a tie: the earlier row
  c.push_back({.interfaceName = "via", .interfaceIndex = 4, .nextHop = reserved, .metric = 1, .up = true});
  c.push_back({.interfaceName = "lo", .interfaceIndex = 1, .metric = 1, .up = true, .loopback = true});
  c.push_back({.interfaceName = "tun0", .interfaceIndex = 5, .metric = 0, .up = true, .virtualDevice = true});
  c.push_back({.interfaceName = "down", .interfaceIndex = 6, .metric = 0, .up = false});
  // The four rows added since have metrics of 1 or 0, well under eth0's 35, yet none may win: one
  // has the reserved next hop, the others are loopback, virtual or down.
  EXPECT_EQ(PickDefaultRoute(c)->interfaceName, "eth0");
  // A usable row with metric 20 beats 35 although it comes last, so row order decides only between
  // equal metrics.
  c.push_back({.interfaceName = "wlan0", .interfaceIndex = 7, .nextHop = gw, .metric = 20, .up = true});
  EXPECT_EQ(PickDefaultRoute(c)->interfaceName, "wlan0");
  auto none = PickDefaultRoute({});
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Message(), "no route to internet");
}

// The monitors over the kernel's notifications: a second default route with a lower metric
// moves the default interface to it; a burst of changes makes one call of the callbacks.
TEST(InterfaceMonitor, FollowsTheDefaultRoute) {
  if (!testing_support::InNetns()) return testing_support::RerunInNetns();
  ASSERT_TRUE(
      Sh("ip link set lo up && ip link add va type veth peer name pa && ip link set pa up && "
         "ip link set va up && ip addr add 10.1.0.1/24 dev va && ip route add default via 10.1.0.2 metric 100"));
  // Atomic because the callbacks may run on another thread than the one reading the counts here.
  std::atomic<int> errors{0};
  auto net = NewNetworkUpdateMonitor([&](const Error&) { ++errors; });
  auto def = NewDefaultInterfaceMonitor(net, {});
  std::atomic<int> events{0};
  def->RegisterCallback([&](int event) {
    EXPECT_EQ(event, EventInterfaceUpdate);
    ++events;
    return Status{};
  });
  ASSERT_TRUE(net->Start());
  ASSERT_TRUE(def->Start());
  // Read without waiting, so the first callback has to run before Start returns.
  EXPECT_EQ(events.load(), 1);  // the first check found va
  const auto any = core::common::net::IP(core::common::net::IPv4::any());
  EXPECT_EQ(def->DefaultInterfaceName(any), "va");
  // An address of an interface's own prefix names that interface without a route check.
  EXPECT_EQ(def->DefaultInterfaceName(boost::asio::ip::make_address("10.1.0.77")), "va");

  ASSERT_TRUE(
      Sh("ip link add vb type veth peer name pb && ip link set pb up && ip link set vb up && "
         "ip addr add 10.2.0.1/24 dev vb && ip route add default via 10.2.0.2 metric 50"));
  // Notifications arrive in their own time, so this polls for up to 10 seconds (1000 times 10 ms)
  // and stops early on success; after a timeout the check below fails.
  for (int i = 0; i < 1000 && def->DefaultInterfaceName(any) != "vb"; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(def->DefaultInterfaceName(any), "vb");
  // The script made several changes to links, addresses and routes, yet only one event may be
  // added to the first.
  EXPECT_EQ(events.load(), 2);
  EXPECT_EQ(errors.load(), 0);
  // Back to va when vb's route goes.
  ASSERT_TRUE(Sh("ip route del default via 10.2.0.2"));
  // va's route with metric 100 was never removed, only outranked by vb's 50, so it is the best one
  // left.
  for (int i = 0; i < 1000 && def->DefaultInterfaceName(any) != "va"; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(def->DefaultInterfaceName(any), "va");
  EXPECT_TRUE(def->Close());
  EXPECT_TRUE(net->Close());
}

}  // namespace
}  // namespace tunstack
