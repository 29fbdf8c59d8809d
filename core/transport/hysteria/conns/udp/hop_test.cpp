// The port list, and the hopping connection against two raw loopback servers: datagrams move
// between the ports, replies through the previous socket still arrive (as from the one server
// address), buffer sizes reach later sockets, and Close ends every task at once.
#include "core/transport/hysteria/conns/udp/hop.hpp"

#include <gtest/gtest.h>

#include <set>
#include <thread>

#include "core/common/net/tcp.hpp"
#include "testing/hysteria_server.hpp"

namespace core::transport::hysteria::conns::udp {
namespace {

using common::task::RunSync;
using namespace std::chrono_literals;

TEST(HopPorts, ParsesListsAndNamesItsErrors) {
  struct Case {
    std::string list;
    std::vector<uint16_t> ports;
    std::string err;
  };
  const std::vector<Case> cases = {
      {"5000,6000-6002", {5000, 6000, 6001, 6002}, ""},
      {"6002-6000", {6000, 6001, 6002}, ""},
      {"443,443", {443, 443}, ""},  // listed twice, picked twice as often
      {"0,65535", {0, 65535}, ""},
      {"1-2-3", {}, "invalid port range"},
      {"1-", {}, "invalid port range"},
      {"-5", {}, "invalid port range"},
      {"80,x", {}, "invalid port"},
      {",", {}, "invalid port"},
      {"", {}, "invalid port"},
      {"70000", {}, "invalid port"},
      {"+80", {}, "invalid port"},
      {" 80", {}, "invalid port"},
      {"80,", {}, "invalid port"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.list);
    auto r = ParsePorts(c.list);
    if (c.err.empty()) {
      ASSERT_TRUE(r) << r.error().Message();
      EXPECT_EQ(*r, c.ports);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().Message(), c.err);
    }
  }
}

// A raw UDP server on 127.0.0.1 that remembers where its last datagram came from.
struct RawServer {
  std::shared_ptr<net::UdpConn> s = *net::ListenUdp({net::IP(boost::asio::ip::address_v4::loopback()), 0});
  uint16_t port() const { return s->LocalAddr().ip->port; }
  // The next datagram's text and sender, within a generous limit.
  std::optional<std::pair<std::string, net::AddrPort>> read() {
    (void)s->SetReadDeadline(std::chrono::steady_clock::now() + 10s);
    std::vector<uint8_t> buf(2000);
    auto r = RunSync(s->ReadFrom(buf));
    if (!r) return std::nullopt;
    return std::pair{std::string(buf.begin(), buf.begin() + static_cast<ptrdiff_t>(r->first)), r->second};
  }
};

std::span<const uint8_t> bytes(const std::string& s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }

std::string readText(ObfsUDPHopClientPacketConn& c, net::AddrPort* from = nullptr) {
  std::vector<uint8_t> buf(2000);
  auto r = RunSync(c.ReadFrom(buf));
  if (!r) return "error: " + r.error().Message();
  if (from) *from = r->second;
  return std::string(buf.begin(), buf.begin() + static_cast<ptrdiff_t>(r->first));
}

bool waitUntil(const std::function<bool()>& f) {
  for (int i = 0; i < 1000 && !f(); ++i) std::this_thread::sleep_for(10ms);
  return f();
}

TEST(HopConn, MovesBetweenPortsAndKeepsReplies) {
  const int tasksBefore = LiveHopTasks();
  RawServer a, b;
  auto dialer = std::make_shared<testing_support::LoopbackPacketDialer>();
  const std::string list = std::to_string(a.port()) + "," + std::to_string(b.port());
  // An hour between hops: the test makes them itself.
  auto c = RunSync(NewObfsUDPHopClientPacketConn("127.0.0.1:4433", list, 1h, nullptr, dialer));
  ASSERT_TRUE(c) << c.error().Message();
  const net::AddrPort server{net::IP(boost::asio::ip::address_v4::loopback()), 4433};
  EXPECT_EQ((*c)->ServerAddr(), server);
  ASSERT_TRUE((*c)->SetReadBuffer(1 << 20));

  std::set<uint16_t> portsUsed;
  for (int i = 0; i < 40 && (portsUsed.size() < 2 || i < 3); ++i) {
    const uint16_t port = (*c)->CurrentPort();
    ASSERT_TRUE(RunSync((*c)->WriteTo(bytes("ping"), net::AddrPort{})));  // the address is ignored
    RawServer& s = port == a.port() ? a : b;
    auto got = s.read();
    ASSERT_TRUE(got);
    EXPECT_EQ(got->first, "ping");
    portsUsed.insert(port);
    RunSync((*c)->Hop());
    // A reply to the socket of before the hop still arrives, as from the server address.
    ASSERT_TRUE(RunSync(s.s->WriteTo(bytes("pong"), got->second)));
    net::AddrPort from;
    EXPECT_EQ(readText(**c, &from), "pong");
    EXPECT_EQ(from, server);
  }
  EXPECT_EQ(portsUsed.size(), 2u);
  EXPECT_GE((*c)->Hops(), 1);
  EXPECT_EQ(dialer->Opened(), 1 + (*c)->Hops());

  // The buffer size asked for before the hops applies to the sockets the hops opened.
  auto sockets = dialer->Sockets();
  auto latest = sockets.back().lock();
  ASSERT_TRUE(latest);
  boost::asio::socket_base::receive_buffer_size size;
  latest->Socket().get_option(size);
  EXPECT_GE(size.value(), 1 << 20);
  // Only the current and the previous socket stay open: older ones are closed and let go.
  ASSERT_GE(sockets.size(), 3u);
  EXPECT_TRUE(waitUntil([&] { return sockets[sockets.size() - 3].expired(); }));
  EXPECT_FALSE(sockets[sockets.size() - 2].expired());

  // Close: a waiting read returns at once, writes fail, the tasks are gone.
  ASSERT_TRUE((*c)->Close());
  EXPECT_EQ(readText(**c), "error: use of closed network connection");
  auto w = RunSync((*c)->WriteTo(bytes("late"), net::AddrPort{}));
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error(), common::errors::ErrClosed);
  EXPECT_TRUE((*c)->Close());  // again: no error
  c->reset();
  EXPECT_TRUE(waitUntil([&] { return LiveHopTasks() == tasksBefore; })) << LiveHopTasks() << " vs " << tasksBefore;
}

TEST(HopConn, HopsOnItsOwnAndFailsBeforeStartingOnBadInput) {
  RawServer a;
  auto dialer = std::make_shared<testing_support::LoopbackPacketDialer>();
  auto c = RunSync(NewObfsUDPHopClientPacketConn("127.0.0.1:0", std::to_string(a.port()), 20ms, nullptr, dialer));
  ASSERT_TRUE(c);
  EXPECT_TRUE(waitUntil([&] { return (*c)->Hops() >= 3; }));
  (void)(*c)->Close();

  const int tasks = LiveHopTasks();
  auto bad = RunSync(NewObfsUDPHopClientPacketConn("127.0.0.1:0", "1-2-3", 20ms, nullptr, dialer));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), "invalid port range");
  auto unresolved = RunSync(NewObfsUDPHopClientPacketConn("no port", "80", 20ms, nullptr, dialer));
  ASSERT_FALSE(unresolved);
  EXPECT_LE(LiveHopTasks(), tasks);
}

}  // namespace
}  // namespace core::transport::hysteria::conns::udp
