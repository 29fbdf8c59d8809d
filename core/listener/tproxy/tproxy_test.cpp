#include "core/listener/tproxy/tproxy.hpp"

#include <gtest/gtest.h>

#include "core/common/net/bufferedconn.hpp"
#include "core/common/task/context.hpp"
#include "testing/netns.hpp"
#include "testing/testing.hpp"

namespace core::listener::tproxy {
namespace {

namespace task = common::task;
using task::Context;
using task::RunSync;

// In a network namespace of its own, nftables TPROXY rules hand connections and datagrams
// for 10.99.0.1 to the listeners, which see that destination and answer from it.
TEST(TProxy, ConnectionsAndDatagramsKeepTheirDestinationAndRepliesLeaveFromIt) {
  if (!testing_support::InNetns()) return testing_support::RerunInNetns();
  if (!testing_support::RequireProgram("nft", "nftables")) return;
  const uint16_t port = testing_support::FreePort();
  const std::string p = std::to_string(port);
  ASSERT_TRUE(testing_support::Sh("ip link set lo up && ip addr add 10.99.0.2/24 dev lo"));
  // Local traffic reaches prerouting through the marked route into lo.
  ASSERT_TRUE(
      testing_support::Sh("nft add table ip t && "
                          "nft 'add chain ip t pre { type filter hook prerouting priority mangle; }' && "
                          "nft add rule ip t pre ip daddr 10.99.0.1 meta l4proto '{ tcp, udp }' tproxy to :" +
                          p +
                          " meta mark set 1 && "
                          "nft 'add chain ip t out { type route hook output priority mangle; }' && "
                          "nft add rule ip t out ip daddr 10.99.0.1 meta mark set 1 && "
                          "ip rule add fwmark 1 lookup 100 && ip route add local 0.0.0.0/0 dev lo table 100"));

  auto tcpIn = std::make_shared<task::Channel<constant::ConnContextPtr>>(4);
  auto udpIn = std::make_shared<task::Channel<constant::PacketAdapterPtr>>(4);
  auto tcp = Listener::New("0.0.0.0:" + p, tcpIn, {});
  ASSERT_TRUE(tcp) << tcp.error().Message();
  auto udp = UDPListener::New("0.0.0.0:" + p, udpIn, nullptr, {});
  ASSERT_TRUE(udp) << udp.error().Message();

  // TCP: the record names 10.99.0.1:80, and the handed-over connection carries the bytes.
  auto client = RunSync(net::DialTcp(Context::Background(), *net::ParseAddrPort("10.99.0.1:80")));
  ASSERT_TRUE(client) << client.error().Message();
  auto ctx = RunSync(tcpIn->Receive());
  ASSERT_TRUE(ctx);
  const auto m = (*ctx)->Metadata();
  EXPECT_EQ(m->Type, constant::Type::TPROXY);
  EXPECT_EQ(m->RemoteAddress(), "10.99.0.1:80");
  EXPECT_EQ(m->InName, "DEFAULT-TPROXY");
  ASSERT_TRUE(RunSync((*ctx)->Conn()->Write(std::vector<uint8_t>{'h', 'i'})));
  std::vector<uint8_t> got(2);
  ASSERT_TRUE(RunSync((*client)->Read(got)));
  EXPECT_EQ(std::string(got.begin(), got.end()), "hi");

  // UDP: the same for a datagram to 10.99.0.1:5353; the reply comes from that address.
  auto sender = net::ListenUdp(*net::ParseAddrPort("10.99.0.2:0"));
  ASSERT_TRUE(sender) << sender.error().Message();
  const auto to = *net::ParseAddrPort("10.99.0.1:5353");
  ASSERT_TRUE(RunSync((*sender)->WriteTo(std::vector<uint8_t>{'q'}, to)));
  auto pkt = RunSync(udpIn->Receive());
  ASSERT_TRUE(pkt);
  EXPECT_EQ((*pkt)->Metadata()->RemoteAddress(), "10.99.0.1:5353");
  EXPECT_EQ((*pkt)->Metadata()->Type, constant::Type::TPROXY);
  EXPECT_EQ(std::string((*pkt)->Data().begin(), (*pkt)->Data().end()), "q");
  ASSERT_TRUE(RunSync((*pkt)->WriteBack(std::vector<uint8_t>{'a'}, to)));
  std::vector<uint8_t> reply(8);
  (void)(*sender)->SetReadDeadline(std::chrono::steady_clock::now() + std::chrono::seconds(5));
  auto r = RunSync((*sender)->ReadFrom(reply));
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->first, 1u);
  EXPECT_EQ(r->second.String(), "10.99.0.1:5353");
  (void)(*tcp)->Close();
  (void)(*udp)->Close();
}

// Without CAP_NET_ADMIN the transparent sockets are refused, and nothing stays bound.
TEST(TProxy, WithoutThePrivilegeTheStartFailsAndLeavesThePortFree) {
  if (!testing_support::InNetns()) return testing_support::RerunInUserns();
  const std::string addr = "127.0.0.1:" + std::to_string(testing_support::FreePort());
  auto tcp = Listener::New(addr, std::make_shared<task::Channel<constant::ConnContextPtr>>(1), {});
  ASSERT_FALSE(tcp);
  EXPECT_NE(tcp.error().Message().find("IP_TRANSPARENT"), std::string::npos) << tcp.error().Message();
  auto udp = UDPListener::New(addr, std::make_shared<task::Channel<constant::PacketAdapterPtr>>(1), nullptr, {});
  ASSERT_FALSE(udp);
  EXPECT_TRUE(net::Listen("tcp", addr));
  EXPECT_TRUE(net::ListenUdp(*net::ParseAddrPort(addr)));
}

}  // namespace
}  // namespace core::listener::tproxy
