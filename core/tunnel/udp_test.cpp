// The UDP road end to end: datagrams received on a real socket are handed to the tunnel as a
// listener would; a DNS question goes through a SOCKS5 UDP upstream (dante) to dnsmasq and the
// answer comes back to the client.
#include <gtest/gtest.h>

#include <thread>

#include "core/adapter/adapter.hpp"
#include "core/adapter/outbound/direct.hpp"
#include "core/adapter/parser.hpp"
#include "core/common/net/tcp.hpp"
#include "core/common/task/runtime.hpp"
#include "core/common/value/yaml.hpp"
#include "core/rules/parser.hpp"
#include "core/tunnel/road.hpp"
#include "core/tunnel/tunnel.hpp"
#include "testing/dnsmasq.hpp"
#include "testing/fake_proxy.hpp"
#include "testing/fake_resolver.hpp"
#include "testing/log_capture.hpp"
#include "testing/peak_memory.hpp"
#include "testing/proxy_servers.hpp"
#include "testing/testing.hpp"

namespace core::tunnel {
namespace {

using namespace std::chrono_literals;
namespace net = core::common::net;
namespace task = core::common::task;
using Bytes = std::vector<uint8_t>;
using task::RunSync;
using task::Task;

// A packet as a UDP listener hands it over: answers go back out of the listening socket.
class socketPacket final : public constant::PacketAdapter {
 public:
  socketPacket(std::shared_ptr<net::UdpConn> sock, Bytes data, net::AddrPort from, constant::MetadataPtr m)
      : sock_(std::move(sock)), data_(std::move(data)), from_(from), m_(std::move(m)) {}
  std::span<const uint8_t> Data() const override { return data_; }
  void Drop() override { dropped_++; }
  net::Addr LocalAddr() const override { return {.network = "udp", .ip = from_}; }
  Task<Result<size_t>> WriteBack(std::span<const uint8_t> b, net::AddrPort addr) override {
    replySources.push_back(addr);
    return sock_->WriteTo(b, from_);
  }
  constant::MetadataPtr Metadata() const override { return m_; }
  std::vector<net::AddrPort> replySources;

 private:
  std::shared_ptr<net::UdpConn> sock_;
  Bytes data_;
  net::AddrPort from_;
  constant::MetadataPtr m_;
  int dropped_ = 0;
};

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

Result<Bytes> readOne(net::PacketConn& pc, std::chrono::milliseconds limit = 10s) {
  return RunSync([](net::PacketConn& pc, std::chrono::milliseconds limit) -> Task<Result<Bytes>> {
    Bytes buf(2048);
    (void)pc.SetReadDeadline(std::chrono::steady_clock::now() + limit);
    auto r = co_await pc.ReadFrom(buf);
    if (!r) co_return Fail(r.error());
    buf.resize(r->first);
    co_return buf;
  }(pc, limit));
}

class UDPRoad : public ::testing::Test {
 protected:
  void SetUp() override {
    Start();
    auto l = net::ListenUdp({*net::ParseIP("127.0.0.1"), 0});
    auto c = net::ListenUdp({*net::ParseIP("127.0.0.1"), 0});
    ASSERT_TRUE(l && c);
    listener_ = *l;
    client_ = *c;
  }
  void TearDown() override {
    udpTimeout.store(std::chrono::seconds(60));
    UpdateRules({}, nullptr, {});
    UpdateProxies({}, {});
    (void)listener_->Close();
    (void)client_->Close();
  }

  // The client sends out to the listening socket; the listener hands the datagram over with
  // the destination the test names.
  std::shared_ptr<socketPacket> sendThrough(const Bytes& payload, uint16_t dstPort) {
    auto w = RunSync(client_->WriteTo(payload, {*net::ParseIP("127.0.0.1"), listener_->LocalAddr().ip->port}));
    EXPECT_TRUE(w);
    auto got = RunSync([](std::shared_ptr<net::UdpConn> l) -> Task<Result<std::pair<Bytes, net::AddrPort>>> {
      Bytes buf(2048);
      (void)l->SetReadDeadline(std::chrono::steady_clock::now() + 5s);
      auto r = co_await l->ReadFrom(buf);
      if (!r) co_return Fail(r.error());
      buf.resize(r->first);
      co_return std::pair{buf, r->second};
    }(listener_));
    EXPECT_TRUE(got);
    auto m = std::make_shared<constant::Metadata>();
    m->NetWork = constant::NetWork::UDP;
    m->Type = constant::Type::SOCKS5;
    m->SrcIP = got->second.addr;
    m->SrcPort = std::to_string(got->second.port);
    m->DstIP = *net::ParseIP("127.0.0.1");
    m->DstPort = std::to_string(dstPort);
    auto p = std::make_shared<socketPacket>(listener_, got->first, got->second, m);
    EXPECT_TRUE(UDPIn()->TrySend(p));
    return p;
  }
  std::string clientKey() const { return client_->LocalAddr().String(); }

  std::shared_ptr<net::UdpConn> listener_, client_;
};

constant::ProxyPtr danteProxy(uint16_t port) {
  auto v = core::common::value::FromYamlText(
      "name: dante\ntype: socks5\nserver: 127.0.0.1\nudp: true\nport: " + std::to_string(port) + "\n");
  auto p = adapter::ParseProxy(v->AsMapping());
  EXPECT_TRUE(p);
  return *p;
}

TEST_F(UDPRoad, DNSThroughDanteReachesDnsmasqAndTheAnswerComesBack) {
  if (!testing_support::RequireProgram("danted", "dante-server")) return;
  testing_support::LogCapture log;
  testing_support::Dnsmasq dns({"--address=/a.test/10.1.2.3"});
  ASSERT_TRUE(dns.Ready()) << dns.Log();
  testing_support::Dante dante;
  ASSERT_TRUE(testing_support::WaitForPort(dante.Port()));
  UpdateProxies({{"DIRECT", adapter::NewProxy(adapter::outbound::NewDirect())}, {"dante", danteProxy(dante.Port())}},
                {});
  UpdateRules({*rules::ParseRule("NETWORK", "udp", "dante", {}, nullptr)}, nullptr, {});

  auto first = sendThrough(dnsQuery("a.test", 0x1234), dns.Port());
  auto answer = readOne(*client_);
  ASSERT_TRUE(answer) << answer.error().Message();
  ASSERT_GE(answer->size(), 12u);
  EXPECT_EQ((*answer)[0], 0x12);
  EXPECT_EQ((*answer)[1], 0x34);
  // The A record 10.1.2.3 is at the end of the answer.
  ASSERT_GE(answer->size(), 4u);
  EXPECT_EQ(Bytes(answer->end() - 4, answer->end()), (Bytes{10, 1, 2, 3}));
  EXPECT_TRUE(dns.Queried("a.test", 5s));
  // The reply's source is the server's real address (no fake address was involved).
  ASSERT_EQ(first->replySources.size(), 1u);
  EXPECT_EQ(first->replySources[0].port, dns.Port());

  // A second question from the same client goes through the same session: one outcome line.
  (void)sendThrough(dnsQuery("a.test", 0x2222), dns.Port());
  auto again = readOne(*client_);
  ASSERT_TRUE(again);
  EXPECT_EQ((*again)[0], 0x22);
  int outcomes = 0;
  for (const auto& ev : log.Take()) outcomes += ev.Payload.find("match Network(udp) using dante") != std::string::npos;
  EXPECT_EQ(outcomes, 1);
}

TEST_F(UDPRoad, AnIdleSessionCloses) {
  testing_support::LogCapture log;
  testing_support::Dnsmasq dns({"--address=/b.test/10.9.9.9"});
  ASSERT_TRUE(dns.Ready()) << dns.Log();
  udpTimeout.store(std::chrono::milliseconds(300));
  UpdateProxies({{"DIRECT", adapter::NewProxy(adapter::outbound::NewDirect())}}, {});
  UpdateRules({*rules::ParseRule("MATCH", "", "DIRECT", {}, nullptr)}, nullptr, {});
  (void)sendThrough(dnsQuery("b.test", 1), dns.Port());
  ASSERT_TRUE(readOne(*client_));
  EXPECT_NE(NatTable()->Get(clientKey()), nullptr);
  // Without traffic the session ends after its time-out and leaves the table.
  const auto limit = std::chrono::steady_clock::now() + 5s;
  while (NatTable()->Get(clientKey()) && std::chrono::steady_clock::now() < limit) std::this_thread::sleep_for(20ms);
  EXPECT_EQ(NatTable()->Get(clientKey()), nullptr);
  // The next packet dials again and logs a new outcome line.
  (void)sendThrough(dnsQuery("b.test", 2), dns.Port());
  ASSERT_TRUE(readOne(*client_));
  int outcomes = 0;
  for (const auto& ev : log.Take()) outcomes += ev.Payload.find("match Match using DIRECT") != std::string::npos;
  EXPECT_EQ(outcomes, 2);
}

// A datagram as a listener hands it over, counted while it holds its 1 KiB payload.
class heldPacket final : public constant::PacketAdapter {
 public:
  // The count is shared: a packet still waiting in the tunnel when the test ends releases it later.
  heldPacket(net::AddrPort from, constant::MetadataPtr m, std::shared_ptr<std::atomic<int>> held)
      : data_(1024, 0x42), from_(from), m_(std::move(m)), held_(std::move(held)) {
    held_->fetch_add(1);
  }
  ~heldPacket() override { Drop(); }
  std::span<const uint8_t> Data() const override { return data_; }
  void Drop() override {
    if (dropped_.exchange(true)) return;
    Bytes().swap(data_);
    held_->fetch_sub(1);
  }
  net::Addr LocalAddr() const override { return {.network = "udp", .ip = from_}; }
  Task<Result<size_t>> WriteBack(std::span<const uint8_t> b, net::AddrPort) override { co_return b.size(); }
  constant::MetadataPtr Metadata() const override { return m_; }

 private:
  Bytes data_;
  net::AddrPort from_;
  constant::MetadataPtr m_;
  std::shared_ptr<std::atomic<int>> held_;
  std::atomic<bool> dropped_{false};
};

// A flood from one source to a destination whose session never opens (its dial hangs), to an
// address and to a name: a few datagrams wait, the rest are dropped and counted at once, so the
// core holds a few buffers however many arrive.
TEST_F(UDPRoad, AFloodFromOneSourceWhoseSessionHangsHoldsAFewDatagrams) {
  auto hang = std::make_shared<testing_support::FakeProxy>("hang");
  hang->SetUDP(true);
  hang->SetHangUDP(true);
  UpdateProxies({{"hang", hang}}, {});
  UpdateRules({*rules::ParseRule("MATCH", "", "hang", {}, nullptr)}, nullptr, {});
  auto names = std::make_shared<testing_support::FakeResolver>();
  names->Set("never.test", {*net::ParseIP("127.0.0.1")});
  auto before = component::resolver::DefaultResolver.exchange(names);
  auto heldCount = std::make_shared<std::atomic<int>>(0);
  auto& held = *heldCount;
  const uint64_t droppedBefore = DroppedWaitingPackets();
  testing_support::PeakMemory peak;
  constexpr int kFlood = 20000;
  const net::AddrPort source{*net::ParseIP("127.0.0.1"), 40000};
  for (int i = 0; i < kFlood; ++i) {
    auto m = std::make_shared<constant::Metadata>();
    m->NetWork = constant::NetWork::UDP;
    m->Type = constant::Type::SOCKS5;
    m->SrcIP = source.addr;
    m->SrcPort = "40000";
    if (i % 2) {
      m->DstIP = *net::ParseIP("127.0.0.1");
    } else {
      m->Host = "never.test";  // a name: resolved in a task of its own, within its place
    }
    m->DstPort = "53";
    auto p = std::make_shared<heldPacket>(source, m, heldCount);
    // The queue is bounded too: wait for room as a listener's next read would.
    while (!UDPIn()->TrySend(p)) std::this_thread::sleep_for(100us);
  }
  // What is still queued drains at once; what waits is a few datagrams, while the dial hangs.
  const auto limit = std::chrono::steady_clock::now() + 2s;
  while (held.load() > 16 && std::chrono::steady_clock::now() < limit) std::this_thread::sleep_for(5ms);
  EXPECT_LE(held.load(), 16) << "datagrams still held while the session hangs";
  EXPECT_GE(DroppedWaitingPackets() - droppedBefore, uint64_t{kFlood - 300});
  if (testing_support::MemoryIsMeasured()) {
    EXPECT_LT(peak.GrowthBytes(), int64_t{16} << 20);
  }
  component::resolver::DefaultResolver.store(before);
}

}  // namespace
}  // namespace core::tunnel
