// The client transport: the packet connection each protocol gets (errors for the others), QUIC
// over the "wechat-video" header and over a hopping port list, and a thousand dials whose
// connections end leaving neither sockets nor tasks behind.
#include "core/transport/hysteria/transport/client.hpp"

#include <dirent.h>
#include <unistd.h>
#include <gtest/gtest.h>

#include <thread>

#include "core/transport/hysteria/conns/udp/hop.hpp"
#include "core/transport/hysteria/conns/wechat/wechat.hpp"
#include "testing/hysteria_server.hpp"
#include "testing/quic_server.hpp"

namespace core::transport::hysteria::transport {
namespace {

using common::task::RunSync;
using namespace std::chrono_literals;

// The sockets the process holds open (the runtime's own descriptors come and go apart).
int openSockets() {
  int n = 0;
  if (DIR* d = opendir("/proc/self/fd")) {
    while (dirent* e = readdir(d)) {
      char target[64] = {};
      const std::string path = std::string("/proc/self/fd/") + e->d_name;
      if (readlink(path.c_str(), target, sizeof(target) - 1) > 0 && std::string(target).starts_with("socket:")) ++n;
    }
    closedir(d);
  }
  return n;
}

quic::Config clientConfig() {
  quic::Config cfg;
  cfg.NextProtos = {"hysteria"};
  cfg.ServerName = "hy.test";
  cfg.InsecureSkipVerify = true;
  cfg.EnableDatagrams = true;
  return cfg;
}

// One echo round over a new stream of c.
std::string echo(const quic::ConnectionPtr& c, const std::string& text) {
  return RunSync([](quic::ConnectionPtr c, std::string text) -> common::task::Task<std::string> {
    auto s = co_await c->OpenStream(common::task::Context::Background());
    if (!s) co_return "open: " + s.error().Message();
    auto w = co_await (*s)->Write({reinterpret_cast<const uint8_t*>(text.data()), text.size()});
    if (!w) co_return "write: " + w.error().Message();
    (void)(*s)->CloseWrite();
    std::vector<uint8_t> buf(text.size());
    auto st = co_await net::ReadFull(**s, buf);
    if (!st) co_return "read: " + st.error().Message();
    co_return std::string(buf.begin(), buf.end());
  }(c, text));
}

class HysteriaTransport : public ::testing::Test {
 protected:
  void SetUp() override {
    auto c = testing_support::MakeCertificate(dir_, "hy.test");
    ASSERT_TRUE(c) << "the openssl tool (package openssl) made no certificate";
    cert_ = *c;
  }
  testing_support::TempDir dir_;
  testing_support::Certificate cert_;
  std::shared_ptr<testing_support::LoopbackPacketDialer> dialer_ =
      std::make_shared<testing_support::LoopbackPacketDialer>();
  ClientTransport t_;
};

TEST_F(HysteriaTransport, ProtocolsAndTheirErrors) {
  const net::AddrPort server{net::IP(boost::asio::ip::address_v4::loopback()), 9};
  struct Case {
    std::string protocol, ports, err;
  };
  const std::vector<Case> cases = {
      {"faketcp", "", "faketcp is not supported on this platform"},
      {"tcp", "", "unsupported protocol: tcp"},
      {"udp", "1-2-3", "invalid port range"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.protocol);
    auto pc = RunSync(t_.quicPacketConn(c.protocol, server, "127.0.0.1:9", c.ports, nullptr, 10s, dialer_));
    ASSERT_FALSE(pc);
    EXPECT_EQ(pc.error().Message(), c.err);
  }
  // "wechat-video" takes the single server port, whatever the list.
  auto w = RunSync(t_.quicPacketConn("wechat-video", server, "127.0.0.1:9", "1000-2000", nullptr, 10s, dialer_));
  ASSERT_TRUE(w);
  EXPECT_NE(dynamic_cast<conns::wechat::ObfsWeChatUDPConn*>(w->get()), nullptr);
  auto plain = RunSync(t_.quicPacketConn("", server, "127.0.0.1:9", "", nullptr, 10s, dialer_));
  ASSERT_TRUE(plain);
  EXPECT_NE(dynamic_cast<net::UdpConn*>(plain->get()), nullptr);
  auto hopping = RunSync(t_.quicPacketConn("udp", server, "127.0.0.1:9", "1000-2000", nullptr, 10s, dialer_));
  ASSERT_TRUE(hopping);
  EXPECT_NE(dynamic_cast<conns::udp::ObfsUDPHopClientPacketConn*>(hopping->get()), nullptr);
  for (auto* pc : {&*w, &*plain, &*hopping}) (void)(*pc)->Close();

  // The plain sockets it also offers.
  auto udp = t_.ListenUDP();
  ASSERT_TRUE(udp) << udp.error().Message();
  EXPECT_TRUE((*udp)->LocalAddr().ip && (*udp)->LocalAddr().ip->port != 0);
  (void)(*udp)->Close();
  auto refused = RunSync(t_.DialTCP({net::IP(boost::asio::ip::address_v4::loopback()), 1}));
  EXPECT_FALSE(refused);
}

TEST_F(HysteriaTransport, QuicOverWeChatHeaderAndObfuscation) {
  // The server reads the same framing through the same wrapper.
  auto x = obfs::NewXPlusObfuscator("pw");
  auto sock = *net::ListenUdp({net::IP(boost::asio::ip::address_v4::loopback()), 0});
  const uint16_t port = sock->LocalAddr().ip->port;
  auto cfg = testing_support::QuicServerConfig(cert_, {"hysteria"});
  auto l = quic::Listen(conns::wechat::NewObfsWeChatUDPConn(sock, x), cfg);
  ASSERT_TRUE(l);
  common::task::Spawn(
      [](quic::ListenerPtr l) -> common::task::Task<void> {
        auto c = co_await l->Accept(common::task::Context::Background());
        if (!c) co_return;
        auto s = co_await (*c)->AcceptStream(common::task::Context::Background());
        if (!s) co_return;
        std::vector<uint8_t> buf(5);
        if (!co_await net::ReadFull(**s, buf)) co_return;
        (void)co_await (*s)->Write(buf);
        (void)(*s)->CloseWrite();
        (void)co_await (*c)->Done();
      }(*l),
      "wechat test server");
  auto c =
      RunSync(t_.QUICDial("wechat-video", "127.0.0.1:" + std::to_string(port), "", clientConfig(), x, 10s, dialer_));
  ASSERT_TRUE(c) << c.error().Message();
  EXPECT_EQ(echo(*c, "hello"), "hello");
  (void)(*l)->Close();
}

// Echoes the first stream of every connection accepted on l.
common::task::Task<void> echoFirstStreams(quic::ListenerPtr l) {
  for (;;) {
    auto c = co_await l->Accept(common::task::Context::Background());
    if (!c) co_return;
    common::task::Spawn(
        [](quic::ConnectionPtr c) -> common::task::Task<void> {
          for (;;) {
            auto s = co_await c->AcceptStream(common::task::Context::Background());
            if (!s) co_return;
            std::vector<uint8_t> buf(4096);
            auto n = co_await (*s)->Read(buf);
            if (!n) continue;
            (void)co_await (*s)->Write(std::span<const uint8_t>(buf.data(), *n));
            (void)(*s)->CloseWrite();
          }
        }(*c),
        "hop test connection");
  }
}

// A QUIC server on the ports of range that echoes the first stream of each connection.
quic::ListenerPtr echoOn(const std::shared_ptr<testing_support::PortRangeSocket>& range,
                         const testing_support::Certificate& cert) {
  auto l = quic::Listen(range, testing_support::QuicServerConfig(cert, {"hysteria"}));
  if (!l) return nullptr;
  common::task::Spawn(echoFirstStreams(*l), "hop test server");
  return *l;
}

TEST_F(HysteriaTransport, HoppingConnectionKeepsQuicAcrossHops) {
  auto x = obfs::NewXPlusObfuscator("pw");
  auto range = testing_support::PortRangeSocket::Open(3, [x](net::PacketConnPtr s) -> net::PacketConnPtr {
    return std::make_shared<conns::udp::ObfsUDPConn>(std::move(s), x);
  });
  ASSERT_TRUE(range);
  auto l = echoOn(range, cert_);
  ASSERT_TRUE(l);
  const std::string list = range->PortList();
  // The server text names port 0: only the list matters.
  auto c = RunSync(t_.QUICDial("udp", "127.0.0.1:0", list, clientConfig(), x, 30ms, dialer_));
  ASSERT_TRUE(c) << c.error().Message();
  const int before = dialer_->Opened();
  for (int i = 0; i < 30 && (dialer_->Opened() < before + 5 || range->PortsUsed().size() < 2); ++i) {
    EXPECT_EQ(echo(*c, "round " + std::to_string(i)), "round " + std::to_string(i));
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_GE(dialer_->Opened(), before + 5);  // hopped meanwhile
  EXPECT_GE(range->PortsUsed().size(), 2u);
  EXPECT_FALSE((*c)->Err());
  (void)l->Close();
}

// The server side of hopping shows the QUIC layer one address per client. Until the client has
// the server's first answer its packets carry a destination id of its own choosing, so an
// Initial sent again from a new port after a hop is known by the client's source id: it is the
// first Initial's address, and what is sent there goes to the port the client sent from last.
// (Without that, a handshake that outlasted two hops answered a socket the client had closed.)
TEST_F(HysteriaTransport, ThePortRangeKnowsAnInitialSentAgainFromANewPort) {
  auto range = testing_support::PortRangeSocket::Open(2);
  ASSERT_TRUE(range);
  const auto lo = net::IP(boost::asio::ip::address_v4::loopback());
  auto first = net::ListenUdp({lo, 0});
  auto later = net::ListenUdp({lo, 0});
  ASSERT_TRUE(first && later);
  // A long header: flags, version, the destination id (4 bytes), the source id (3), payload.
  auto initial = [](char client) {
    return std::vector<uint8_t>{0xc0, 0, 0, 0, 1, 4, 'd', 'c', 'i', 'd', 3, 'i', 'd', uint8_t(client), 'x'};
  };
  std::vector<uint8_t> buf(2000);
  auto readRange = [&]() -> std::optional<net::AddrPort> {
    auto r = RunSync(range->ReadFrom(buf));
    if (!r) return std::nullopt;
    return r->second;
  };

  ASSERT_TRUE(RunSync((*first)->WriteTo(initial('a'), {lo, range->Ports()[0]})));
  const auto shown = readRange();
  ASSERT_TRUE(shown);
  EXPECT_EQ(shown->port, (*first)->LocalAddr().ip->port);
  ASSERT_TRUE(RunSync((*later)->WriteTo(initial('a'), {lo, range->Ports()[1]})));
  EXPECT_EQ(readRange(), shown);  // the same client, from its new port
  ASSERT_TRUE(RunSync((*later)->WriteTo(initial('b'), {lo, range->Ports()[1]})));
  EXPECT_EQ(readRange()->port, (*later)->LocalAddr().ip->port);  // another client

  const std::vector<uint8_t> answer{0x40, 'o', 'k'};
  ASSERT_TRUE(RunSync(range->WriteTo(answer, *shown)));
  (void)(*later)->SetReadDeadline(std::chrono::steady_clock::now() + 10s);
  auto got = RunSync((*later)->ReadFrom(buf));
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(std::vector<uint8_t>(buf.begin(), buf.begin() + static_cast<ptrdiff_t>(got->first)), answer);
  EXPECT_EQ(got->second.port, range->Ports()[1]);  // through the socket it sent to
  for (auto* c : {&*first, &*later}) (void)(*c)->Close();
  (void)range->Close();
}

// The packet connection and its hop task end with the QUIC connection, whichever way it ends.
TEST_F(HysteriaTransport, ReconnectsLeaveNoSocketsOrTasks) {
  auto echoServer = testing_support::QuicEchoServer(cert_, {"hysteria"});
  ASSERT_TRUE(echoServer->Ready());
  const std::string port = std::to_string(echoServer->Addr().port);
  auto settle = [] {
    for (int i = 0; i < 500 && (LivePacketConns() != 0 || conns::udp::LiveHopTasks() != 0); ++i)
      std::this_thread::sleep_for(10ms);
  };
  // A first round warms up what stays (the runtime's threads, pools).
  for (int i = 0; i < 3; ++i) {
    auto c = RunSync(t_.QUICDial("udp", "127.0.0.1:0", port, clientConfig(), nullptr, 10s, dialer_));
    ASSERT_TRUE(c);
  }
  settle();
  const int sockets = openSockets();
  for (int i = 0; i < 1000; ++i) {
    const bool hopping = i % 2 == 0;
    auto c = RunSync(t_.QUICDial("udp", hopping ? "127.0.0.1:0" : "127.0.0.1:" + port, hopping ? port : "",
                                 clientConfig(), nullptr, 10s, dialer_));
    ASSERT_TRUE(c) << i << ": " << c.error().Message();
    // Half end by the client's close (the connection still held), half by dropping it.
    if (i % 4 < 2) (void)(*c)->CloseWithError(0);
  }
  settle();
  EXPECT_EQ(LivePacketConns(), 0);
  EXPECT_EQ(conns::udp::LiveHopTasks(), 0);
  EXPECT_EQ(openSockets(), sockets);
}

}  // namespace
}  // namespace core::transport::hysteria::transport
