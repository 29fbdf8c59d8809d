// The TUIC server against a raw QUIC client speaking the commands: authentication decided once
// (a wrong token and a time-out close the connection with their codes), a Connect answered
// once the token is in (also when it came first), its Response before any relayed byte.
#include "core/transport/tuic/server.hpp"

#include <gtest/gtest.h>

#include <mutex>
#include <string>

#include <fmt/format.h>

#include "core/transport/quic/errors.hpp"
#include "testing/quic_server.hpp"

namespace core::transport::tuic {
namespace {

using common::task::Context;
using common::task::RunSync;
using namespace std::chrono_literals;

// Fills the whole token with one byte, so tokens made from different bytes differ at every
// position. The fixture's server accepts those of 1 and 2; the tests use 9 as the wrong one.
Token tokenOf(uint8_t b) {
  Token t;
  t.fill(b);
  return t;
}

// The owner's side: records the targets and answers every connection with "world" after
// reading "hello".
struct Owner {
  // Guards targets, udpTargets and lastUdp: the handlers fill them from the server's tasks while
  // the test bodies read them.
  std::mutex mu;
  std::vector<std::string> targets;

  // Takes the connection by value, so the coroutine frame keeps it alive after handle has
  // returned.
  static Task<void> answer(net::ConnPtr c) {
    std::array<uint8_t, 5> buf{};
    size_t got = 0;
    // A read may give fewer bytes than asked: after 2 of the 5, the next one fills the buffer from
    // offset 2 on.
    while (got < buf.size()) {
      auto n = co_await c->Read(std::span<uint8_t>(buf).subspan(got));
      if (!n) co_return;
      got += *n;
    }
    // Other bytes get no reply, so a "world" at the client also shows that what followed the
    // Connect command reached the owner intact and in order.
    if (std::string(buf.begin(), buf.end()) != "hello") co_return;
    const std::string reply = "world";
    (void)co_await c->Write({reinterpret_cast<const uint8_t*>(reply.data()), reply.size()});
    (void)c->CloseWrite();
  }

  std::vector<std::string> udpTargets;
  // Outlives the pong reply on purpose: the UDP test calls WriteBack on it again once the
  // association is dissolved.
  std::shared_ptr<constant::UDPPacket> lastUdp;

  static Task<void> pong(std::shared_ptr<constant::UDPPacket> p) {
    std::string reply = "pong:" + std::string(p->Data().begin(), p->Data().end());
    (void)co_await p->WriteBack({reinterpret_cast<const uint8_t*>(reply.data()), reply.size()},
                                {net::IPv4({9, 9, 9, 9}), 53});
  }

  Status handleUdp(socks5::Addr target, std::shared_ptr<constant::UDPPacket> p) {
    {
      std::lock_guard l(mu);
      // One entry reads "<target> <flow name>"; the test checks the start and the end of it, since
      // the uuid in between is not known beforehand.
      udpTargets.push_back(target.String() + " " + p->LocalAddr().String());
      lastUdp = p;
    }
    // The copy into lastUdp has to come before this move, which leaves p null.
    common::task::Spawn(pong(std::move(p)), "test udp owner");
    return {};
  }

  // Reports success before a byte is read, the exchange itself running in a spawned task. The
  // target is recorded before that task starts, so a client that has read "world" can count on
  // finding it in targets.
  Status handle(net::ConnPtr c, socks5::Addr target) {
    {
      std::lock_guard l(mu);
      targets.push_back(target.String());
    }
    common::task::Spawn(answer(std::move(c)), "test owner");
    return {};
  }
};

class TuicServerTest : public ::testing::Test {
 public:
  void SetUp() override {
    auto c = testing_support::MakeCertificate(dir_, "tuic.test");
    // A failed ASSERT leaves SetUp with server_ still null, which is why TearDown tests the
    // pointer.
    ASSERT_TRUE(c) << "the openssl tool (package openssl) made no certificate";
    ServerOption opt;
    opt.QuicConfig = testing_support::QuicServerConfig(*c, {"h3"});
    opt.QuicConfig.EnableDatagrams = true;
    // Two tokens, so that a match on the second (used by the Connect-first test) is covered as
    // well as one on the first.
    opt.Tokens = {tokenOf(1), tokenOf(2)};
    opt.CongestionController = "bbr";
    opt.AuthenticationTimeout = timeout_;
    opt.HandleTcpFn = [this](net::ConnPtr conn, socks5::Addr target) { return owner_.handle(std::move(conn), target); };
    opt.HandleUdpFn = [this](socks5::Addr target, std::shared_ptr<constant::UDPPacket> p) {
      return owner_.handleUdp(target, std::move(p));
    };
    auto s = Server::New(std::move(opt), testing_support::QuicClientSocket());
    ASSERT_TRUE(s) << s.error().Message();
    server_ = *s;
    common::task::Spawn(serve(server_), "tuic test server");
  }
  void TearDown() override {
    if (server_) (void)server_->Close();
  }
  // Holds its own reference to the server, so the object lasts as long as the accept loop runs;
  // the Close in TearDown is what ends that loop.
  static Task<void> serve(std::shared_ptr<Server> s) { (void)co_await s->Serve(); }

  // Opens a connection on a socket of its own. The protocol name must be one the server offers
  // ("h3"), and datagrams must be on at both ends for the UDP test. Verification is off because
  // the certificate is generated by the test itself.
  Task<Result<quic::ConnectionPtr>> dial() {
    quic::Config cfg;
    cfg.NextProtos = {"h3"};
    cfg.ServerName = "tuic.test";
    cfg.InsecureSkipVerify = true;
    cfg.EnableDatagrams = true;
    cfg.HandshakeTimeout = 10s;
    co_return co_await quic::Dial(Context::Background(), testing_support::QuicClientSocket(), *server_->Addr().ip,
                                  std::move(cfg));
  }

  // Longer than the 10s and 15s limits of the client helpers, so a stuck step fails there first
  // and not through the authentication time-out. A derived fixture changes it before SetUp copies
  // it into the options.
  std::chrono::nanoseconds timeout_ = 20s;
  testing_support::TempDir dir_;
  Owner owner_;
  std::shared_ptr<Server> server_;
};

// Success means only that the token was handed to the stream, not that the server has decided: a
// caller that needs the decision must wait for an effect of it, such as a Response or a close.
Task<Status> sendAuth(quic::ConnectionPtr c, Token t) {
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), 10s);
  auto s = co_await c->OpenUniStream(ctx);
  // The context bounds only the opening of the stream, so it is released before the write.
  cancel();
  if (!s) co_return Fail(s.error());
  std::vector<uint8_t> out;
  Authenticate{t}.AppendTo(out);
  auto w = co_await (*s)->Write(out);
  if (!w) co_return Fail(w.error());
  co_return (*s)->CloseWrite();
}

// Opens a Connect stream with "hello" after the command; returns the stream.
Task<Result<quic::StreamPtr>> sendConnect(quic::ConnectionPtr c) {
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), 10s);
  auto s = co_await c->OpenStream(ctx);
  cancel();
  if (!s) co_return Fail(s.error());
  std::vector<uint8_t> out;
  Connect{NewAddressAddrPort({net::IPv4({127, 0, 0, 1}), 8080})}.AppendTo(out);
  // Sent in the same write as the command, so the server may read these bytes together with it and
  // must still pass them on to the owner.
  out.insert(out.end(), {'h', 'e', 'l', 'l', 'o'});
  auto w = co_await (*s)->Write(out);
  if (!w) co_return Fail(w.error());
  co_return *s;
}

// Everything the stream carries until its end, or the failure that ended it.
Task<std::string> readAll(quic::StreamPtr s) {
  (void)s->SetReadDeadline(std::chrono::steady_clock::now() + 15s);
  std::string out;
  std::array<uint8_t, 1024> buf{};
  for (;;) {
    auto n = co_await s->Read(buf);
    if (!n) {
      // A normal end adds nothing, while a failure is appended as "<message>", so an exact
      // comparison fails and shows the cause.
      if (n.error() != common::errors::ErrEOF) out += "<" + n.error().Message() + ">";
      co_return out;
    }
    out.append(buf.begin(), buf.begin() + static_cast<ptrdiff_t>(*n));
  }
}

TEST_F(TuicServerTest, ConnectBeforeTokenIsAnsweredOnceAuthenticated) {
  // The fixture is passed as a parameter, not captured: a coroutine copies its parameters into its
  // frame, while captures stay behind in the lambda object.
  auto got = RunSync([](TuicServerTest* t) -> Task<Result<std::string>> {
    auto c = co_await t->dial();
    if (!c) co_return Fail(c.error());
    auto s = co_await sendConnect(*c);
    if (!s) co_return Fail(s.error());
    if (auto st = co_await sendAuth(*c, tokenOf(2)); !st) co_return Fail(st.error());
    auto out = co_await readAll(*s);
    (void)(*c)->CloseWithError(0);
    co_return out;
  }(this));
  ASSERT_TRUE(got) << got.error().Message();
  // Three Response bytes and five of "world" make 8. The length must be given because the third
  // byte is zero, where a plain C string would end.
  EXPECT_EQ(*got, std::string("\x04\xFF\x00world", 8));
  std::lock_guard l(owner_.mu);
  EXPECT_EQ(owner_.targets, std::vector<std::string>{"127.0.0.1:8080"});
}

// Writes raw bytes on a new unidirectional stream.
Task<Status> sendUni(quic::ConnectionPtr c, std::vector<uint8_t> bytes) {
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), 10s);
  auto s = co_await c->OpenUniStream(ctx);
  cancel();
  if (!s) co_return Fail(s.error());
  auto w = co_await (*s)->Write(bytes);
  if (!w) co_return Fail(w.error());
  co_return (*s)->CloseWrite();
}

// A Heartbeat and a Connect on unidirectional streams mean nothing, and once the token is
// accepted a later wrong one changes nothing: Connects are still answered.
TEST_F(TuicServerTest, DecisionIsMadeOnceAndStrayCommandsAreIgnored) {
  auto got = RunSync([](TuicServerTest* t) -> Task<Result<std::string>> {
    auto c = co_await t->dial();
    if (!c) co_return Fail(c.error());
    std::vector<uint8_t> hb, uniConnect;
    AppendHeartbeat(hb);
    Connect{NewAddressAddrPort({net::IPv4({10, 0, 0, 1}), 1})}.AppendTo(uniConnect);
    if (auto st = co_await sendUni(*c, hb); !st) co_return Fail(st.error());
    if (auto st = co_await sendUni(*c, uniConnect); !st) co_return Fail(st.error());
    if (auto st = co_await sendAuth(*c, tokenOf(1)); !st) co_return Fail(st.error());
    auto first = co_await sendConnect(*c);
    if (!first) co_return Fail(first.error());
    // Reading the first answer to its end proves that token 1 was accepted before the wrong one is
    // sent. QUIC keeps no order between streams, so without this wait token 9 could arrive first.
    auto a = co_await readAll(*first);
    if (auto st = co_await sendAuth(*c, tokenOf(9)); !st) co_return Fail(st.error());
    auto second = co_await sendConnect(*c);
    if (!second) co_return Fail(second.error());
    auto b = co_await readAll(*second);
    (void)(*c)->CloseWithError(0);
    co_return a + "|" + b;
  }(this));
  ASSERT_TRUE(got) << got.error().Message();
  const std::string answer("\x04\xFF\x00world", 8);
  EXPECT_EQ(*got, answer + "|" + answer);
  std::lock_guard l(owner_.mu);
  EXPECT_EQ(owner_.targets, (std::vector<std::string>{"127.0.0.1:8080", "127.0.0.1:8080"}));
}

// Waits for the connection to end: it must be the peer's application close; gives its code.
Task<Result<std::optional<uint64_t>>> peerCloseCode(quic::ConnectionPtr c) {
  (void)co_await c->Done();
  auto err = c->Err();
  if (!err) co_return Fail("connection still open");
  // The error kind alone is not enough: the message must also say that the peer closed, so a close
  // from this side is returned as a failure.
  if (!(*err == quic::ErrApplicationClose) || err->Message().find("closed by peer") == std::string::npos)
    co_return Fail(*err);
  co_return quic::ApplicationErrorCode(*err);
}

TEST_F(TuicServerTest, WrongTokenClosesWithItsCodeAndConnectGetsNoResponse) {
  auto got = RunSync([](TuicServerTest* t) -> Task<Result<std::pair<std::optional<uint64_t>, std::string>>> {
    auto c = co_await t->dial();
    if (!c) co_return Fail(c.error());
    auto s = co_await sendConnect(*c);
    if (!s) co_return Fail(s.error());
    if (auto st = co_await sendAuth(*c, tokenOf(9)); !st) co_return Fail(st.error());
    // Waits for the close first, so the read after it finds the stream's final state and cannot
    // miss a late Response.
    auto code = co_await peerCloseCode(*c);
    if (!code) co_return Fail(code.error());
    auto out = co_await readAll(*s);
    // Only the place where a Response would stand is compared; the rest may be the failure text
    // readAll adds. substr from 0 is valid on an empty string too.
    co_return std::pair{*code, out.substr(0, 3)};
  }(this));
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(got->first, kCloseAuthFailed);
  EXPECT_NE(got->second, std::string("\x04\xFF\x00", 3));
  std::lock_guard l(owner_.mu);
  EXPECT_TRUE(owner_.targets.empty());
}

std::vector<uint8_t> packetBytes(uint32_t id, const std::string& data) {
  std::vector<uint8_t> out;
  Packet{id, NewAddressAddrPort({net::IPv4({1, 2, 3, 4}), 53}), {data.begin(), data.end()}}.AppendTo(out);
  return out;
}

// Turns a failed parse into text as well, so it appears in the final comparison instead of ending
// the test early.
std::string describe(const Result<Packet>& p) {
  if (!p) return "<" + p.error().Message() + ">";
  return fmt::format("{} {} {}", p->ASSOC_ID, p->ADDR.String(), std::string(p->DATA.begin(), p->DATA.end()));
}

// A Packet by datagram is answered by datagram, one on a stream by a stream; after a Dissociate
// the association's replies fail as closed.
TEST_F(TuicServerTest, UdpRepliesComeTheWayTheRequestCame) {
  auto got = RunSync([](TuicServerTest* t) -> Task<Result<std::vector<std::string>>> {
    auto c = co_await t->dial();
    if (!c) co_return Fail(c.error());
    if (auto st = co_await sendAuth(*c, tokenOf(1)); !st) co_return Fail(st.error());
    std::vector<std::string> out;
    // Datagrams may be lost: send again until an answer comes.
    auto dgram = packetBytes(5, "ping");
    // Starts as a failure so that the loop runs at least once; 20 tries of 500ms each wait about
    // 10s at most.
    Result<std::vector<uint8_t>> reply = Fail("no answer");
    for (int i = 0; i < 20 && !reply; ++i) {
      if (auto st = (*c)->SendDatagram(dgram); !st) co_return Fail(st.error());
      auto [ctx, cancel] = Context::WithTimeout(Context::Background(), 500ms);
      reply = co_await (*c)->ReceiveDatagram(ctx);
      cancel();
    }
    if (!reply) co_return Fail(reply.error());
    SpanReader dr(*reply);
    out.push_back(describe(co_await ReadPacket(dr)));

    // One 10s limit covers both opening the request stream and accepting the server's reply
    // stream, so cancel comes only after the accept.
    auto [ctx, cancel] = Context::WithTimeout(Context::Background(), 10s);
    auto s = co_await (*c)->OpenUniStream(ctx);
    if (!s) co_return Fail(s.error());
    auto sp = packetBytes(6, "stream");
    if (auto w = co_await (*s)->Write(sp); !w) co_return Fail(w.error());
    (void)(*s)->CloseWrite();
    auto back = co_await (*c)->AcceptUniStream(ctx);
    cancel();
    if (!back) co_return Fail(back.error());
    auto bytes = co_await readAll(*back);
    SpanReader sr({reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()});
    out.push_back(describe(co_await ReadPacket(sr)));

    // Dissociate association 6; its reply connection closes.
    std::shared_ptr<constant::UDPPacket> last;
    {
      // The reply on the stream has been read by now, so the handler has already stored its
      // packet.
      std::lock_guard l(t->owner_.mu);
      last = t->owner_.lastUdp;
    }
    auto [dctx, dcancel] = Context::WithTimeout(Context::Background(), 10s);
    auto ds = co_await (*c)->OpenUniStream(dctx);
    dcancel();
    if (!ds) co_return Fail(ds.error());
    std::vector<uint8_t> dis;
    Dissociate{6}.AppendTo(dis);
    (void)co_await (*ds)->Write(dis);
    (void)(*ds)->CloseWrite();
    std::string after = "still open";
    // The server handles the Dissociate in its own time, and writes before that may still succeed.
    // Up to 200 tries with 25ms pauses allow about 5s; if none fails, "still open" stays and the
    // comparison shows it.
    for (int i = 0; i < 200; ++i) {
      const uint8_t x = 'x';
      auto w = co_await last->WriteBack({&x, 1}, {net::IPv4({9, 9, 9, 9}), 53});
      if (!w) {
        after = w.error().Message();
        break;
      }
      (void)co_await common::task::Sleep(Context::Background(), 25ms);
    }
    out.push_back(after);
    (void)(*c)->CloseWithError(0);
    co_return out;
  }(this));
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(*got, (std::vector<std::string>{"5 9.9.9.9:53 pong:ping", "6 9.9.9.9:53 pong:stream",
                                            "use of closed network connection"}));
  std::lock_guard l(owner_.mu);
  ASSERT_EQ(owner_.udpTargets.size(), 2u);
  EXPECT_TRUE(owner_.udpTargets[0].starts_with("1.2.3.4:53 tuic-")) << owner_.udpTargets[0];
  EXPECT_TRUE(owner_.udpTargets[1].ends_with("-6")) << owner_.udpTargets[1];
}

class TuicServerTimeoutTest : public TuicServerTest {
 protected:
  void SetUp() override {
    // Must be set before the base SetUp, which copies it into the server's options; set later, the
    // server would keep the 20s.
    timeout_ = 200ms;
    TuicServerTest::SetUp();
  }
};

TEST_F(TuicServerTimeoutTest, NoTokenInTimeClosesWithItsCode) {
  auto got = RunSync([](TuicServerTest* t) -> Task<Result<std::optional<uint64_t>>> {
    auto c = co_await t->dial();
    if (!c) co_return Fail(c.error());
    // Sends nothing after the handshake, so only the server's timer can end the connection.
    co_return co_await peerCloseCode(*c);
  }(this));
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(*got, kCloseAuthTimeout);
}

}  // namespace
}  // namespace core::transport::tuic
