// SOCKS5 UDP relay through the SOCKS listeners: a client that holds an association gets its
// DNS answer back through the tunnel; a datagram from another local address is dropped.
#include "core/listener/socks/socks.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "core/adapter/adapter.hpp"
#include "core/adapter/outbound/direct.hpp"
#include "core/adapter/outbound/socks5.hpp"
#include "core/common/net/tcp.hpp"
#include "core/common/task/runtime.hpp"
#include "core/rules/parser.hpp"
#include "core/transport/socks5/socks5.hpp"
#include "core/tunnel/tunnel.hpp"
#include "testing/dnsmasq.hpp"
#include "testing/proxy_peers.hpp"
#include "testing/testing.hpp"
#include "testing/v2ray.hpp"

namespace core::listener::socks {
namespace {

using namespace std::chrono_literals;
namespace task = common::task;
using Bytes = std::vector<uint8_t>;

Bytes dnsQuery(const std::string& name, uint16_t id) {
  Bytes q{static_cast<uint8_t>(id >> 8), static_cast<uint8_t>(id), 1, 0, 0, 1, 0, 0, 0, 0, 0, 0};
  for (size_t start = 0; start <= name.size();) {
    size_t dot = name.find('.', start);
    if (dot == std::string::npos) dot = name.size();
    q.push_back(static_cast<uint8_t>(dot - start));
    q.insert(q.end(), name.begin() + static_cast<long>(start), name.begin() + static_cast<long>(dot));
    start = dot + 1;
  }
  q.insert(q.end(), {0, 0, 1, 0, 1});
  return q;
}

template <class PC>
Result<Bytes> readOne(PC& pc, std::chrono::milliseconds limit) {
  return task::RunSync([](PC& pc, std::chrono::milliseconds limit) -> task::Task<Result<Bytes>> {
    Bytes buf(2048);
    (void)pc.SetReadDeadline(std::chrono::steady_clock::now() + limit);
    auto r = co_await pc.ReadFrom(buf);
    if (!r) co_return Fail(r.error());
    buf.resize(r->first);
    co_return buf;
  }(pc, limit));
}

// A SOCKS TCP listener on 127.0.0.1 and its UDP relay on the same port.
struct Ports {
  std::shared_ptr<Listener> tcp;
  std::shared_ptr<UDPListener> udp;
  uint16_t port = 0;
  bool Open() {
    auto t = Listener::New("127.0.0.1:0", tunnel::TCPIn(), {});
    if (!t) return false;
    tcp = *t;
    const std::string addr = tcp->Address();
    auto u = UDPListener::New(addr, tunnel::UDPIn(), {});
    if (!u) return false;
    udp = *u;
    port = static_cast<uint16_t>(std::stoi(addr.substr(addr.rfind(':') + 1)));
    return true;
  }
};

TEST(SocksUDP, OnlyAssociatedClientsRelay) {
  testing_support::Dnsmasq dns({"--address=/a.test/10.1.2.3", "--address=/other.test/10.4.4.4", "--log-queries"});
  ASSERT_TRUE(dns.Ready()) << dns.Log();
  tunnel::Start();
  tunnel::UpdateProxies({{"DIRECT", adapter::NewProxy(adapter::outbound::NewDirect())}}, {});
  tunnel::UpdateRules({*rules::ParseRule("MATCH", "", "DIRECT", {}, nullptr)}, nullptr, {});
  Ports ports;
  ASSERT_TRUE(ports.Open());
  const uint16_t port = ports.port;

  adapter::outbound::Socks5Option o;
  o.Name = "local";
  o.Server = "127.0.0.1";
  o.Port = port;
  o.UDP = true;
  auto client = *adapter::outbound::NewSocks5(o);
  auto m = testing_support::meta("", "127.0.0.1", dns.Port());
  m->NetWork = constant::NetWork::UDP;
  auto pc = task::RunSync(client->ListenPacketContext(task::Context::Background(), m, {}));
  ASSERT_TRUE(pc) << pc.error().Message();
  const common::net::AddrPort server{*common::net::ParseIP("127.0.0.1"), dns.Port()};
  ASSERT_TRUE(task::RunSync((*pc)->WriteTo(dnsQuery("a.test", 0x4242), server)));
  auto answer = readOne(**pc, 10s);
  ASSERT_TRUE(answer) << answer.error().Message();
  EXPECT_EQ((*answer)[0], 0x42);
  EXPECT_EQ(Bytes(answer->end() - 4, answer->end()), (Bytes{10, 1, 2, 3}));

  // The same relay port, but from an address that holds no association: dropped.
  auto stranger = common::net::ListenUdp({*common::net::ParseIP("127.0.0.2"), 0});
  ASSERT_TRUE(stranger);
  auto target = transport::socks5::ParseAddrToSocksAddr(server);
  auto datagram = transport::socks5::EncodeUDPPacket(target, dnsQuery("other.test", 7));
  ASSERT_TRUE(datagram);
  ASSERT_TRUE(task::RunSync((*stranger)->WriteTo(*datagram, {*common::net::ParseIP("127.0.0.1"), port})));
  EXPECT_FALSE(readOne(**stranger, 700ms));
  EXPECT_FALSE(dns.Queried("other.test"));

  // Closing the control connection ends the association.
  EXPECT_TRUE(Associated(*common::net::ParseIP("127.0.0.1")));
  (void)(*pc)->Close();
  for (int i = 0; i < 200 && Associated(*common::net::ParseIP("127.0.0.1")); i++) std::this_thread::sleep_for(10ms);
  EXPECT_FALSE(Associated(*common::net::ParseIP("127.0.0.1")));
  tunnel::UpdateRules({}, nullptr, {});
  tunnel::UpdateProxies({}, {});
}

// While a client's SOCKS5 handshake is under way, a few of its datagrams wait for the
// association; the rest are dropped and counted at once instead of each waiting in a task.
TEST(SocksUDP, AFewDatagramsWaitForAPendingHandshake) {
  tunnel::Start();
  Ports ports;
  ASSERT_TRUE(ports.Open());
  const uint16_t port = ports.port;
  // The greeting's first byte only: the handshake stays pending for its time limit.
  auto control =
      task::RunSync(common::net::DialTcp(task::Context::Background(), {*common::net::ParseIP("127.0.0.1"), port}));
  ASSERT_TRUE(control);
  // The listener sees the control connection from 127.0.0.1; the datagrams come from there too.
  const auto from = (*control)->LocalAddr().ip->addr;
  const Bytes hello{5};
  ASSERT_TRUE(task::RunSync((*control)->Write(hello)));
  for (int i = 0; i < 100 && !Associating(from); i++) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(Associating(from));
  auto sender = common::net::ListenUdp({from, 0});
  ASSERT_TRUE(sender);
  auto datagram = transport::socks5::EncodeUDPPacket(
      transport::socks5::ParseAddrToSocksAddr({*common::net::ParseIP("127.0.0.1"), 9}), Bytes(100, 1));
  ASSERT_TRUE(datagram);
  const uint64_t before = DroppedWaitingDatagrams();
  for (int i = 0; i < 200; i++) {
    ASSERT_TRUE(task::RunSync((*sender)->WriteTo(*datagram, {*common::net::ParseIP("127.0.0.1"), port})));
  }
  const auto limit = std::chrono::steady_clock::now() + 10s;
  while (DroppedWaitingDatagrams() - before < 150 && std::chrono::steady_clock::now() < limit) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_GE(DroppedWaitingDatagrams() - before, 150u) << "a few wait, the rest are dropped";
  (void)(*control)->Close();
  (void)(*sender)->Close();
}

// A v2ray peer whose fixed-destination UDP inbound goes out through its SOCKS outbound to our
// SOCKS port carries a dig to dnsmasq, and the answer comes back the same way.
TEST(SocksUDP, AV2RayClientCarriesDNS) {
  if (!testing_support::RequireProgram("dig", "bind9-dnsutils")) return;
  testing_support::Dnsmasq dns({"--address=/v2.test/10.5.6.7"});
  ASSERT_TRUE(dns.Ready()) << dns.Log();
  tunnel::Start();
  tunnel::UpdateProxies({{"DIRECT", adapter::NewProxy(adapter::outbound::NewDirect())}}, {});
  tunnel::UpdateRules({*rules::ParseRule("MATCH", "", "DIRECT", {}, nullptr)}, nullptr, {});
  auto tcp = Listener::New("127.0.0.1:0", tunnel::TCPIn(), {});
  ASSERT_TRUE(tcp);
  auto udp = UDPListener::New((*tcp)->Address(), tunnel::UDPIn(), {});
  ASSERT_TRUE(udp) << udp.error().Message();
  const uint16_t doko = testing_support::FreePort(true);
  const std::string config =
      R"({"inbounds":[{"port":)" + std::to_string(doko) +
      R"(,"listen":"127.0.0.1","protocol":"dokodemo-door","settings":{"address":"127.0.0.1","port":)" +
      std::to_string(dns.Port()) + R"(,"network":"tcp,udp"}}],)" +
      R"("outbounds":[{"protocol":"socks","settings":{"servers":[{"address":"127.0.0.1","port":)" +
      std::to_string((*tcp)->LocalAddr().port) + R"(}]}}]})";
  testing_support::V2Ray peer(config, {doko});
  ASSERT_TRUE(peer.Ready()) << peer.Log();
  const std::string answer =
      testing_support::CommandOutput("dig +short +time=5 +tries=1 @127.0.0.1 -p " + std::to_string(doko) + " v2.test");
  EXPECT_EQ(answer, "10.5.6.7\n") << peer.Log();
  tunnel::UpdateRules({}, nullptr, {});
  tunnel::UpdateProxies({}, {});
}

}  // namespace
}  // namespace core::listener::socks
