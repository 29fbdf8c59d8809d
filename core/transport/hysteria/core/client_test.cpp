// The client against the Hysteria server of testing/: the handshake bytes, the Brutal rate the
// server granted, TCP requests (fast open included) and their refusals, a refused
// authentication, reconnecting after the connection died but not at the stream limit, and UDP
// sessions with fragmented payloads both ways.
#include "core/transport/hysteria/core/client.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "core/transport/hysteria/congestion/brutal.hpp"
#include "testing/echo_server.hpp"
#include "testing/hysteria_server.hpp"
#include "testing/udp_echo.hpp"

namespace core::transport::hysteria::core {
namespace {

using common::task::RunSync;
using namespace std::chrono_literals;

std::span<const uint8_t> bytes(const std::string& s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }

class HysteriaClient : public ::testing::Test {
 protected:
  void SetUp() override {
    auto c = testing_support::MakeCertificate(dir_, "hy.test");
    ASSERT_TRUE(c) << "the openssl tool (package openssl) made no certificate";
    cert_ = *c;
  }
  void start(testing_support::HysteriaServerOption o) {
    server_ = std::make_unique<testing_support::HysteriaServer>(cert_, std::move(o));
    ASSERT_TRUE(server_->Ready());
  }
  ClientPtr client(std::function<void(ClientOption&)> edit = {}) {
    ClientOption o;
    o.ServerAddr = "127.0.0.1:" + std::to_string(server_->Port());
    o.SendBPS = 1'000'000;
    o.RecvBPS = 2'000'000;
    o.Auth = {'p', 'w'};
    o.QuicConfig.NextProtos = {"hysteria"};
    o.QuicConfig.ServerName = "hy.test";
    o.QuicConfig.InsecureSkipVerify = true;
    o.QuicConfig.EnableDatagrams = true;
    o.Congestion = [this](uint64_t bps) -> quic::CongestionControllerPtr {
      granted_.push_back(bps);
      return std::make_unique<congestion::BrutalSender>(static_cast<int64_t>(bps));
    };
    if (edit) edit(o);
    return *NewClient(std::move(o));
  }
  // Writes text on a new TCP connection to the echo server and reads it back.
  std::string echoTCP(Client& c) {
    auto conn = RunSync(c.DialTCP("127.0.0.1:" + std::to_string(echo_.Port()), dialer_));
    if (!conn) return "dial: " + conn.error().Message();
    return roundTrip(**conn, "hello hysteria");
  }
  static std::string roundTrip(net::Conn& c, const std::string& text) {
    if (auto w = RunSync(c.Write(bytes(text))); !w) return "write: " + w.error().Message();
    std::vector<uint8_t> buf(text.size());
    if (auto st = RunSync(net::ReadFull(c, buf)); !st) return "read: " + st.error().Message();
    (void)c.Close();
    return std::string(buf.begin(), buf.end());
  }

  testing_support::TempDir dir_;
  testing_support::Certificate cert_;
  std::unique_ptr<testing_support::HysteriaServer> server_;
  std::shared_ptr<testing_support::LoopbackPacketDialer> dialer_ =
      std::make_shared<testing_support::LoopbackPacketDialer>();
  testing_support::EchoServer echo_;
  std::vector<uint64_t> granted_;
};

TEST_F(HysteriaClient, HandshakeBytesGrantedRateAndTCPRequest) {
  start({.Auth = {"pw"}, .MaxRecvBPS = 750'000});
  auto c = client();
  EXPECT_EQ(echoTCP(*c), "hello hysteria");
  ASSERT_EQ(server_->Hellos().size(), 1u);
  const std::vector<uint8_t> hello = {3, 0, 0, 0,    0,    0,    0x0F, 0x42, 0x40, 0,  0,
                                      0, 0, 0, 0x1E, 0x84, 0x80, 0,    2,    'p',  'w'};
  EXPECT_EQ(server_->Hellos()[0], hello);
  // Brutal runs at what the server accepts from us (750000), not at our upload rate, nor at
  // the rate the server sends at.
  EXPECT_EQ(granted_, std::vector<uint64_t>{750'000});
  ASSERT_EQ(server_->Requests().size(), 1u);
  const auto req = server_->Requests()[0];
  EXPECT_EQ(std::vector<uint8_t>(req.begin(), req.begin() + 3), (std::vector<uint8_t>{0, 0, 9}));
  EXPECT_EQ(std::string(req.begin() + 3, req.begin() + 12), "127.0.0.1");

  // Further requests share the one connection.
  EXPECT_EQ(echoTCP(*c), "hello hysteria");
  EXPECT_EQ(server_->Connections(), 1);
  auto blocked = RunSync(c->DialTCP("blocked.test:80", dialer_));
  ASSERT_FALSE(blocked);
  EXPECT_EQ(blocked.error().Message(), "connection rejected: blocked");
  auto bad = RunSync(c->DialTCP("no-port", dialer_));
  EXPECT_FALSE(bad);

  ASSERT_TRUE(c->Close());
  auto after = RunSync(c->DialTCP("127.0.0.1:1", dialer_));
  ASSERT_FALSE(after);
  EXPECT_EQ(after.error().Message(), "closed");
}

TEST_F(HysteriaClient, FastOpenRefusalSurfacesAtTheFirstRead) {
  start({});
  auto c = client([](ClientOption& o) { o.FastOpen = true; });
  auto conn = RunSync(c->DialTCP("blocked.test:80", dialer_));
  ASSERT_TRUE(conn) << conn.error().Message();
  EXPECT_TRUE(RunSync((*conn)->Write(bytes("early"))));
  std::vector<uint8_t> buf(10);
  auto r = RunSync((*conn)->Read(buf));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "connection rejected: blocked");
  // An accepted one reads its bytes after the answer.
  EXPECT_EQ(echoTCP(*c), "hello hysteria");
}

TEST_F(HysteriaClient, RefusedAuthenticationClosesWithCodeTwo) {
  start({.Auth = {"right"}, .RefuseMessage = "who are you"});
  auto c = client();
  auto conn = RunSync(c->DialTCP("127.0.0.1:1", dialer_));
  ASSERT_FALSE(conn);
  EXPECT_EQ(conn.error().Message(), "auth error: who are you");
  for (int i = 0; i < 500 && server_->CloseCodes().empty(); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(server_->CloseCodes(), std::vector<uint64_t>{2});
  EXPECT_TRUE(granted_.empty());
  // The next request tries again.
  EXPECT_FALSE(RunSync(c->DialTCP("127.0.0.1:1", dialer_)));
  EXPECT_EQ(server_->Connections(), 2);
}

TEST_F(HysteriaClient, ReconnectsOnceTheConnectionDiedButNotAtTheStreamLimit) {
  start({.MaxIncomingStreams = 3});
  auto c = client();
  EXPECT_EQ(echoTCP(*c), "hello hysteria");
  server_->DropConnections();
  auto first = c->Session();
  for (int i = 0; i < 500 && !first->Err(); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(echoTCP(*c), "hello hysteria");  // transparently on a new connection
  EXPECT_EQ(server_->Connections(), 2);

  // The control stream and the held streams use up the server's limit of three (a stream just
  // closed may hold its place a moment longer): then a request fails without a reconnect.
  std::vector<net::ConnPtr> held;
  std::optional<Error> limited;
  for (int i = 0; i < 10 && !limited; ++i) {
    auto conn = RunSync(c->DialTCP("127.0.0.1:" + std::to_string(echo_.Port()), dialer_));
    if (conn) {
      held.push_back(*conn);
    } else {
      limited = conn.error();
    }
  }
  ASSERT_TRUE(limited);
  EXPECT_EQ(*limited, quic::ErrStreamLimit);
  EXPECT_LE(held.size(), 2u);
  EXPECT_EQ(server_->Connections(), 2);  // no reconnect for that
}

TEST_F(HysteriaClient, UDPSessionsWithFragmentsBothWays) {
  start({});
  testing_support::UdpEcho udpEcho;
  auto c = client();
  auto s = RunSync(c->DialUDP(dialer_));
  ASSERT_TRUE(s) << s.error().Message();
  const std::string to = "127.0.0.1:" + std::to_string(udpEcho.Port());
  for (size_t size : {size_t{100}, size_t{3000}, size_t{20000}}) {
    SCOPED_TRACE(size);
    std::vector<uint8_t> p(size);
    for (size_t i = 0; i < size; ++i) p[i] = static_cast<uint8_t>(i * 13 + size);
    ASSERT_TRUE((*s)->WriteTo(p, to));
    auto got = RunSync((*s)->ReadFrom());
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(got->first, p);
    EXPECT_EQ(got->second, to);
  }
  EXPECT_EQ(server_->FragmentedIn(), 2);
  EXPECT_EQ(server_->FragmentedOut(), 2);
  EXPECT_FALSE((*s)->WriteTo(bytes("x"), "no port"));
  // A payload that needs more than 255 fragments is refused, not sent wrapped around.
  std::vector<uint8_t> huge(65000);
  EXPECT_FALSE((*s)->WriteTo(huge, std::string(1100, 'h') + ":53"));

  ASSERT_TRUE((*s)->Close());
  auto closed = RunSync((*s)->ReadFrom());
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error().Message(), "closed");
}

TEST_F(HysteriaClient, ObfuscatedHoppingConnection) {
  start({.Obfs = "secret", .Ports = 3});
  auto c = client([this](ClientOption& o) {
    o.Obfuscator = obfs::NewXPlusObfuscator("secret");
    o.ServerAddr = "127.0.0.1:0";
    o.ServerPorts = server_->PortList();
    o.HopInterval = 20ms;
  });
  for (int i = 0; i < 40 && (i < 5 || server_->PortsUsed().size() < 2); ++i) {
    EXPECT_EQ(echoTCP(*c), "hello hysteria");
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_GE(server_->PortsUsed().size(), 2u);
  EXPECT_EQ(server_->Connections(), 1);
}

}  // namespace
}  // namespace core::transport::hysteria::core
