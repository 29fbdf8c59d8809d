// The TUIC client and pool client against the server of this folder: the stream count and its
// limit, refused Connects, UDP in both relay modes, the size limit, a lost connection that
// takes its associations along and is dialed anew, 0-RTT on a resumed connection, and the
// pool's choice of client.
#include "core/transport/tuic/client.hpp"

#include <gtest/gtest.h>

#include <mutex>
#include <string>

#include "core/component/dialer/dialer.hpp"
#include "core/transport/tuic/pool.hpp"
#include "testing/log_capture.hpp"
#include "testing/quic_server.hpp"
#include "testing/tuic_server.hpp"

// g++ 12 wrongly reports Asio's coroutine frame allocator as mismatched in this file's coroutines.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace core::transport::tuic {
namespace {

using common::task::RunSync;
using namespace std::chrono_literals;

Token tokenOf(uint8_t b) {
  Token t;
  t.fill(b);
  return t;
}

std::span<const uint8_t> bytes(const std::string& s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }

class TuicClientTest : public ::testing::Test {
 public:
  void SetUp() override {
    auto c = testing_support::MakeCertificate(dir_, "tuic.test");
    ASSERT_TRUE(c) << "the openssl tool (package openssl) made no certificate";
    cert_ = *c;
    startServer();
    opt_.QuicConfig.NextProtos = {"h3"};
    opt_.QuicConfig.ServerName = "tuic.test";
    opt_.QuicConfig.InsecureSkipVerify = true;
    opt_.QuicConfig.Sessions = std::make_shared<quic::SessionCache>();
    opt_.Token = tokenOf(7);
    opt_.RequestTimeout = 8s;
  }
  void TearDown() override {
    if (server_) (void)server_->Close();
  }

  void startServer() {
    if (server_) (void)server_->Close();
    auto s = testing_support::StartTuicEchoServer(cert_, {tokenOf(7)}, [](ServerOption& o) {
      o.QuicConfig.Allow0RTT = true;
      o.QuicConfig.EarlyAccept = true;
    });
    ASSERT_TRUE(s) << s.error().Message();
    server_ = *s;
    std::lock_guard l(addrMu_);
    addr_ = *server_->Addr().ip;
  }

  // Dials wherever the server is now.
  DialFunc dialFunc() {
    return [this](Context, constant::DialerPtr) -> Task<Result<std::pair<net::PacketConnPtr, net::AddrPort>>> {
      std::lock_guard l(addrMu_);
      co_return std::pair{testing_support::QuicClientSocket(), addr_};
    };
  }

  static constant::MetadataPtr target(uint16_t port) {
    auto m = std::make_shared<constant::Metadata>();
    m->DstIP = net::IPv4({127, 0, 0, 1});
    m->DstPort = std::to_string(port);
    return m;
  }

  ClientPtr client(bool udp) { return NewClient(std::make_shared<const ClientOption>(opt_), udp); }

  testing_support::TempDir dir_;
  testing_support::Certificate cert_;
  std::shared_ptr<Server> server_;
  std::mutex addrMu_;
  net::AddrPort addr_;
  ClientOption opt_;
};

// Writes msg, half-closes and reads everything back; or the failure.
Task<std::string> roundTrip(Result<net::ConnPtr> c, std::string msg) {
  if (!c) co_return "<" + c.error().Message() + ">";
  (void)(*c)->SetReadDeadline(std::chrono::steady_clock::now() + 15s);
  if (auto w = co_await (*c)->Write(bytes(msg)); !w) co_return "<" + w.error().Message() + ">";
  std::string out;
  std::array<uint8_t, 256> buf{};
  while (out.size() < msg.size()) {
    auto n = co_await (*c)->Read(buf);
    if (!n) co_return out + "<" + n.error().Message() + ">";
    out.append(buf.begin(), buf.begin() + static_cast<ptrdiff_t>(*n));
  }
  co_return out;
}

TEST_F(TuicClientTest, StreamsAreCountedUpToTheLimitAndFreedLater) {
  opt_.MaxOpenStreams = 3;
  auto c = client(false);
  auto got = RunSync([](TuicClientTest* t, ClientPtr c) -> Task<Result<std::vector<std::string>>> {
    auto dial = t->dialFunc();
    std::vector<std::string> out;
    auto a = co_await c->DialContextWithDialer(Context::Background(), target(80), nullptr, dial);
    out.push_back(co_await roundTrip(a, "one"));
    auto b = co_await c->DialContextWithDialer(Context::Background(), target(81), nullptr, dial);
    out.push_back(co_await roundTrip(b, "two"));
    // The third stream reaches the limit (at most MaxOpenStreams - 1 are counted at once).
    auto third = co_await c->DialContextWithDialer(Context::Background(), target(82), nullptr, dial);
    out.push_back(third ? "open" : third.error().Message());
    // A closed stream still counts for a while, then frees its slot.
    (void)(*a)->Close();
    out.push_back(std::to_string(c->OpenStreams()));
    for (int i = 0; i < 300 && c->OpenStreams() == 2; ++i)
      (void)co_await common::task::Sleep(Context::Background(), 50ms);
    out.push_back(std::to_string(c->OpenStreams()));
    auto again = co_await c->DialContextWithDialer(Context::Background(), target(83), nullptr, dial);
    out.push_back(co_await roundTrip(again, "three"));
    co_return out;
  }(this, c));
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(*got, (std::vector<std::string>{"one", "two", "tuic: too many open streams", "2", "1", "three"}));
}

// A refused Connect fails the request, or with FastOpen its first read.
TEST_F(TuicClientTest, RefusedConnectFailsTheRequestOrItsFirstRead) {
  for (bool fast : {false, true}) {
    SCOPED_TRACE(fast);
    opt_.FastOpen = fast;
    auto c = client(false);
    auto got = RunSync([](TuicClientTest* t, ClientPtr c) -> Task<std::string> {
      auto conn = co_await c->DialContextWithDialer(Context::Background(), target(9), nullptr, t->dialFunc());
      if (!conn) co_return "dial: " + conn.error().Message();
      std::array<uint8_t, 8> buf{};
      auto n = co_await (*conn)->Read(buf);
      co_return n ? "read data" : "read: " + n.error().Message();
    }(this, c));
    EXPECT_EQ(got, fast ? "read: connect failed" : "dial: connect failed");
  }
}

// One UDP exchange through the association; or the failure.
Task<std::string> udpExchange(net::PacketConnPtr pc, std::string msg) {
  // Datagrams may be lost: send again until an answer comes.
  for (int i = 0; i < 30; ++i) {
    if (auto w = co_await pc->WriteTo(bytes(msg), {net::IPv4({1, 2, 3, 4}), 53}); !w)
      co_return "<" + w.error().Message() + ">";
    (void)pc->SetReadDeadline(std::chrono::steady_clock::now() + 500ms);
    std::array<uint8_t, 2048> buf{};
    auto r = co_await pc->ReadFrom(buf);
    if (r)
      co_return std::string(buf.begin(), buf.begin() + static_cast<ptrdiff_t>(r->first)) + " from " +
          r->second.String();
    if (r.error() != common::errors::ErrTimeout) co_return "<" + r.error().Message() + ">";
  }
  co_return "<no answer>";
}

TEST_F(TuicClientTest, UdpInBothRelayModesWithTheSizeLimit) {
  for (const char* mode : {"native", "quic"}) {
    SCOPED_TRACE(mode);
    opt_.UdpRelayMode = mode;
    auto c = client(true);
    auto got = RunSync([](TuicClientTest* t, ClientPtr c) -> Task<Result<std::vector<std::string>>> {
      auto pc = co_await c->ListenPacketWithDialer(Context::Background(), target(53), nullptr, t->dialFunc());
      if (!pc) co_return Fail(pc.error());
      std::vector<std::string> out;
      out.push_back(co_await udpExchange(*pc, "ping"));
      auto big = co_await (*pc)->WriteTo(std::vector<uint8_t>(1253, 'x'), {net::IPv4({1, 2, 3, 4}), 53});
      out.push_back(big ? "sent" : big.error().Message());
      (void)(*pc)->Close();
      auto after = co_await (*pc)->WriteTo(bytes("x"), {net::IPv4({1, 2, 3, 4}), 53});
      out.push_back(after ? "sent" : after.error().Message());
      co_return out;
    }(this, c));
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(*got, (std::vector<std::string>{"pong:ping from 9.9.9.9:53", "udp packet too large(1253 > 1252)",
                                              "use of closed network connection"}));
  }
}

// The server going away ends the connection: its associations close, and the next request
// dials the server anew.
TEST_F(TuicClientTest, LostConnectionClosesAssociationsAndIsDialedAnew) {
  auto c = client(true);
  auto pc = RunSync(c->ListenPacketWithDialer(Context::Background(), target(53), nullptr, dialFunc()));
  ASSERT_TRUE(pc) << pc.error().Message();
  EXPECT_EQ(RunSync(udpExchange(*pc, "a")), "pong:a from 9.9.9.9:53");
  startServer();
  auto read = RunSync([](net::PacketConnPtr pc) -> Task<std::string> {
    (void)pc->SetReadDeadline(std::chrono::steady_clock::now() + 20s);
    std::array<uint8_t, 64> buf{};
    auto r = co_await pc->ReadFrom(buf);
    co_return r ? "data" : r.error().Message();
  }(*pc));
  EXPECT_EQ(read, "use of closed network connection");
  auto again = RunSync(c->ListenPacketWithDialer(Context::Background(), target(53), nullptr, dialFunc()));
  ASSERT_TRUE(again) << again.error().Message();
  EXPECT_EQ(RunSync(udpExchange(*again, "b")), "pong:b from 9.9.9.9:53");
}

// With reduce-rtt, a client that has a ticket sends its first request in 0-RTT.
TEST_F(TuicClientTest, ReduceRttSendsTheSecondConnectionsRequestEarly) {
  opt_.ReduceRtt = true;
  testing_support::LogCapture log;
  for (int i = 0; i < 2; ++i) {
    auto c = client(false);
    auto conn = RunSync(c->DialContextWithDialer(Context::Background(), target(80), nullptr, dialFunc()));
    EXPECT_EQ(RunSync(roundTrip(conn, "hi")), "hi");
  }
  int early = 0;
  for (const auto& e : log.Take()) early += e.Payload.ends_with("dialed with 0-RTT");
  EXPECT_EQ(early, 1);
}

TEST_F(TuicClientTest, PoolChoosesTheLeastLoadedClientOfTheDialer) {
  opt_.MaxOpenStreams = 3;
  auto pool = NewPoolClient(opt_);
  auto plain = std::make_shared<component::dialer::Dialer>(component::dialer::NewDialer());
  auto marked = std::make_shared<component::dialer::Dialer>(
      component::dialer::NewDialer({component::dialer::WithRoutingMark(7)}));
  EXPECT_TRUE(SameDialer(plain, std::make_shared<component::dialer::Dialer>(component::dialer::NewDialer())));
  EXPECT_FALSE(SameDialer(plain, marked));

  auto open = [&](const constant::DialerPtr& d) {
    auto c = RunSync(pool->DialContextWithDialer(Context::Background(), target(80), d, dialFunc()));
    EXPECT_TRUE(c) << c.error().Message();
    return c ? *c : nullptr;
  };
  // Two streams fill the first client; the third goes to a new one at the front.
  std::vector<net::ConnPtr> held{open(plain), open(plain), open(plain)};
  auto clients = pool->Clients(false);
  ASSERT_EQ(clients.size(), 2u);
  EXPECT_EQ(clients[0]->OpenStreams(), 1);
  EXPECT_EQ(clients[1]->OpenStreams(), 2);
  EXPECT_EQ(pool->getClient(false, plain), clients[0]);
  // Another routing mark gets a client of its own.
  held.push_back(open(marked));
  ASSERT_EQ(pool->Clients(false).size(), 3u);
  auto markedClient = pool->Clients(false)[0];
  // An idle client with nothing open is swept by the next choice; one with streams is kept.
  auto idle = pool->newClient(false, plain);
  idle->lastVisited -= kClientIdleTimeout + 1s;
  clients[1]->lastVisited -= kClientIdleTimeout + 1s;
  EXPECT_EQ(pool->getClient(false, marked), markedClient);
  auto left = pool->Clients(false);
  EXPECT_EQ(std::count(left.begin(), left.end(), idle), 0);
  EXPECT_EQ(std::count(left.begin(), left.end(), clients[1]), 1);
  for (auto& c : held) (void)c->Close();
}

}  // namespace
}  // namespace core::transport::tuic
