#include "core/transport/quic/conn.hpp"

#include <gtest/gtest.h>
#include <openssl/pem.h>

#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>

#include "core/common/format/format.hpp"
#include "core/common/net/tcp.hpp"
#include "core/common/net/upstream.hpp"
#include "testing/quic_server.hpp"

namespace core::transport::quic {
namespace {

using common::task::RunSync;
using namespace std::chrono_literals;

std::span<const uint8_t> bytes(const std::string& s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }

// The certificate's file as a pool of trusted roots (besides the system's).
component::tls::CertPoolPtr poolOf(const testing_support::Certificate& cert) {
  std::ifstream f(cert.CertFile);
  std::stringstream ss;
  ss << f.rdbuf();
  const std::string pem = ss.str();
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  std::shared_ptr<X509> x(PEM_read_bio_X509(bio, nullptr, nullptr, nullptr), X509_free);
  BIO_free(bio);
  auto pool = component::tls::CertPool::Make({x});
  return pool ? *pool : nullptr;
}

Config clientConfig(std::vector<std::string> alpn, std::string name = "quic.test") {
  Config cfg;
  cfg.NextProtos = std::move(alpn);
  cfg.ServerName = std::move(name);
  cfg.InsecureSkipVerify = true;
  cfg.EnableDatagrams = true;
  cfg.HandshakeTimeout = 3s;
  return cfg;
}

Task<Result<ConnectionPtr>> dial(net::AddrPort to, Config cfg) {
  co_return co_await Dial(Context::Background(), testing_support::QuicClientSocket(), to, std::move(cfg));
}

// Writes msg on a new stream, closes the sending side and reads the whole answer.
Task<Result<std::string>> echoOnce(ConnectionPtr c, std::string msg) {
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), 5s);
  auto s = co_await c->OpenStream(ctx);
  cancel();
  if (!s) co_return Fail(s.error());
  // The writer runs beside the reader: an echo of more than the windows needs both at once.
  auto writer = [](StreamPtr s, std::string msg) -> Task<void> {
    (void)co_await s->Write(bytes(msg));
    (void)s->CloseWrite();
  };
  common::task::Spawn(writer(*s, msg), "echo writer");
  (void)(*s)->SetReadDeadline(std::chrono::steady_clock::now() + 5s);
  std::string out;
  std::vector<uint8_t> buf(70000);
  for (;;) {
    auto n = co_await (*s)->Read(buf);
    if (!n) {
      if (n.error() == common::errors::ErrEOF) break;
      co_return Fail(n.error());
    }
    out.append(reinterpret_cast<char*>(buf.data()), *n);
  }
  (void)(*s)->Close();
  co_return out;
}

Task<Result<std::vector<std::string>>> echoAndDatagrams(net::AddrPort to) {
  auto cfg = clientConfig({"echo"});
  auto c = co_await dial(to, cfg);
  if (!c) co_return Fail(c.error());
  std::vector<std::string> out;
  out.push_back((*c)->State().NegotiatedProtocol);
  auto small = co_await echoOnce(*c, "hello");
  out.push_back(small ? *small : small.error().Message());
  std::string big(3 * 1024 * 1024 + 7, 'x');
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>('a' + i % 23);
  auto large = co_await echoOnce(*c, big);
  out.push_back(large ? (*large == big ? "large ok" : "large differs") : large.error().Message());

  const std::string ping = "datagram ping";
  if (auto st = (*c)->SendDatagram(bytes(ping)); !st) co_return Fail(st.error());
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), 5s);
  auto d = co_await (*c)->ReceiveDatagram(ctx);
  cancel();
  out.push_back(d ? std::string(d->begin(), d->end()) : d.error().Message());
  (void)(*c)->CloseWithError(0, {});
  co_return out;
}

// A UDP relay between one client and a server that can be swapped while the relay runs.
struct Relay {
  std::shared_ptr<net::UdpConn> sock =
      *net::ListenUdp(net::AddrPort{net::IP(boost::asio::ip::address_v4::loopback()), 0});
  std::mutex mu;
  net::AddrPort server, client;
  // Set: the server's packets are dropped until one has been and the client sends again.
  std::atomic<bool> dropFromServer{false};
  std::atomic<bool> dropRetries{false};  // the server's Retry packets
  bool droppedOne = false;               // under mu

  explicit Relay(net::AddrPort to) : server(to) { common::task::Spawn(run(this), "test relay"); }
  ~Relay() { (void)sock->Close(); }
  net::AddrPort Addr() const { return *sock->LocalAddr().ip; }
  void To(net::AddrPort s) {
    std::lock_guard l(mu);
    server = s;
  }
  // The next sender other than the server and the client so far is the client (a new
  // connection's new socket; the old one may still send in its closing period).
  void NewClient() {
    std::lock_guard l(mu);
    previous = client;
    client = {};
  }
  net::AddrPort previous;  // under mu
  static Task<void> run(Relay* r) {
    auto sock = r->sock;
    std::vector<uint8_t> buf(65536);
    for (;;) {
      auto got = co_await sock->ReadFrom(buf);
      if (!got) co_return;
      net::AddrPort to;
      {
        std::lock_guard l(r->mu);
        if (got->second == r->server) {
          const bool isRetry = got->first > 0 && (buf[0] & 0xf0) == 0xf0;
          if (r->dropFromServer.load() || (isRetry && r->dropRetries.load())) {
            r->droppedOne = true;
            continue;
          }
          to = r->client;
        } else if ((r->client.port == 0 && got->second != r->previous) || got->second == r->client) {
          // The first sender is the client; a server swapped out that still sends is not.
          r->client = got->second;
          to = r->server;
          if (r->droppedOne) {
            r->dropFromServer = false;
            r->droppedOne = false;
          }
        } else {
          continue;
        }
      }
      (void)co_await sock->WriteTo(std::span<const uint8_t>(buf.data(), got->first), to);
    }
  }
};

// Reads one byte of the first stream, then closes with 0x2b while the relay drops what the
// server sends next (its close among it).
Task<void> closeAfterOneByte(ConnectionPtr c, std::shared_ptr<std::atomic<Relay*>> relay) {
  auto s = co_await c->AcceptStream(Context::Background());
  if (!s) co_return;
  std::vector<uint8_t> one(1);
  if (!co_await net::ReadFull(**s, one)) co_return;
  relay->load()->dropFromServer = true;
  (void)c->CloseWithError(0x2b, "gone");
}

// Writes a little every few milliseconds until the connection fails (or 5 s pass); its error.
Task<Result<std::optional<Error>>> writeUntilClosed(ConnectionPtr c) {
  auto s = co_await c->OpenStream(Context::Background());
  if (!s) co_return Fail(s.error());
  const std::vector<uint8_t> chunk(100, 'w');
  for (int i = 0; i < 1000; ++i) {
    auto w = co_await (*s)->Write(chunk);
    if (!w) break;
    (void)co_await common::task::Sleep(Context::Background(), 5ms);
  }
  co_return c->Err();
}

class QuicTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto c = testing_support::MakeCertificate(dir_, "quic.test");
    ASSERT_TRUE(c) << "the openssl tool (package openssl) made no certificate";
    cert_ = *c;
  }
  testing_support::TempDir dir_;
  testing_support::Certificate cert_;
};

// Streams carry bytes both ways (small and larger than the flow-control windows and the send
// buffer), several at once, and datagrams go both ways.
TEST_F(QuicTest, StreamsEchoAndDatagramsGoBothWays) {
  auto server = testing_support::QuicEchoServer(cert_, {"echo"});
  ASSERT_TRUE(server->Ready());
  auto r = RunSync(echoAndDatagrams(server->Addr()));
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(*r, (std::vector<std::string>{"echo", "hello", "large ok", "datagram ping"}));
}

Task<void> echoAccept(ListenerPtr l) {
  for (;;) {
    auto c = co_await l->Accept(Context::Background());
    if (!c) co_return;
    common::task::Spawn(testing_support::EchoConnection(*c), "echo connection");
  }
}

Task<Result<std::string>> dialAndEcho(net::AddrPort to, net::PacketConnPtr pc, std::string msg) {
  auto cfg = clientConfig({"echo"});
  auto c = co_await Dial(Context::Background(), pc, to, cfg);
  if (!c) co_return Fail(c.error());
  auto r = co_await echoOnce(*c, std::move(msg));
  (void)(*c)->CloseWithError(0, {});
  co_return r;
}

// A stream of a few MiB arrives whole both ways whether each end's packet connection is the kit's
// UDP socket (batched reads and writes, segmentation offload) or a wrapper around one, as a
// caller's obfuscating or port-hopping connection is (a datagram at a time).
TEST_F(QuicTest, BulkOverTheKitSocketAndOverAWrapper) {
  auto wrapped = [](net::PacketConnPtr pc) -> net::PacketConnPtr {
    return std::make_shared<net::PacketConnWrapper>(std::move(pc));
  };
  std::string big(3 << 20, 0);
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>((i * 131 + i / 1000) & 0xff);
  for (auto [wrapClient, wrapServer] : {std::pair{false, false}, {true, false}, {false, true}, {true, true}}) {
    auto sock = testing_support::QuicClientSocket();
    const auto addr = *sock->LocalAddr().ip;
    auto l = Listen(wrapServer ? wrapped(sock) : sock, testing_support::QuicServerConfig(cert_, {"echo"}));
    ASSERT_TRUE(l) << l.error().Message();
    common::task::Spawn(echoAccept(*l), "echo accept");
    auto pc = testing_support::QuicClientSocket();
    if (wrapClient) pc = wrapped(pc);
    auto got = RunSync(dialAndEcho(addr, pc, big));
    (void)(*l)->Close();
    ASSERT_TRUE(got) << "client wrapped " << wrapClient << ", server wrapped " << wrapServer << ": "
                     << got.error().Message();
    EXPECT_TRUE(*got == big) << "client wrapped " << wrapClient << ", server wrapped " << wrapServer;
  }
}

// A close that is lost goes again when the peer's next packet comes in the closing period: the
// client learns the server's code (not a stateless reset from a server that forgot it).
TEST_F(QuicTest, LostCloseIsSentAgain) {
  auto relayAt = std::make_shared<std::atomic<Relay*>>(nullptr);
  testing_support::QuicServer server(cert_, testing_support::QuicServerConfig(cert_, {"echo"}),
                                     [relayAt](ConnectionPtr c) { return closeAfterOneByte(std::move(c), relayAt); });
  ASSERT_TRUE(server.Ready());
  Relay relay(server.Addr());
  relayAt->store(&relay);
  auto c = RunSync(dial(relay.Addr(), clientConfig({"echo"})));
  ASSERT_TRUE(c) << c.error().Message();
  auto e = RunSync(writeUntilClosed(*c));
  ASSERT_TRUE(e && *e) << (e ? "still open" : e.error().Message());
  EXPECT_TRUE(**e == ErrApplicationClose) << (*e)->Message();
  EXPECT_EQ(ApplicationErrorCode(**e), 0x2b);
}

// Our server hands out a token for later connections and our client keeps it: its next
// connection proves its address with it, so a server that wants every address proven asks for no
// Retry (the relay drops them). A token not of ours proves nothing.
TEST_F(QuicTest, NewTokenSparesTheRetry) {
  auto scfg = testing_support::QuicServerConfig(cert_, {"echo"});
  scfg.RequireAddressValidation = true;
  testing_support::QuicServer server(cert_, scfg, testing_support::EchoConnection);
  ASSERT_TRUE(server.Ready());
  Relay relay(server.Addr());
  auto cfg = clientConfig({"echo"});
  cfg.Tokens = NewTokenStore(4, 4);
  {
    auto c = RunSync(dial(relay.Addr(), cfg));
    ASSERT_TRUE(c) << c.error().Message();
    auto r = RunSync(echoOnce(*c, "through a retry"));
    ASSERT_TRUE(r) << r.error().Message();
    (void)(*c)->CloseWithError(0, {});
  }
  relay.dropRetries = true;
  relay.NewClient();
  {
    auto c = RunSync(dial(relay.Addr(), cfg));
    ASSERT_TRUE(c) << c.error().Message();
    auto r = RunSync(echoOnce(*c, "with the token"));
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_EQ(*r, "with the token");
    (void)(*c)->CloseWithError(0, {});
  }
  relay.NewClient();
  (void)cfg.Tokens->Pop(Sprintf("quic.test|%s", relay.Addr()));  // the second connection's token
  cfg.Tokens->Put(Sprintf("quic.test|%s", relay.Addr()), std::vector<uint8_t>(25, 'N'));
  cfg.HandshakeTimeout = 1s;
  auto c = RunSync(dial(relay.Addr(), cfg));
  EXPECT_FALSE(c);
}

// The certificate is checked against the roots and the server name; the application protocol
// must match.
TEST_F(QuicTest, HandshakeChecksCertificateNameAndProtocol) {
  auto server = testing_support::QuicEchoServer(cert_, {"echo"});
  ASSERT_TRUE(server->Ready());
  auto pool = poolOf(cert_);
  ASSERT_TRUE(pool);
  struct Case {
    std::string name;
    std::vector<std::string> alpn;
    bool trusted;
    bool ok;
  };
  const std::vector<Case> cases = {
      {"quic.test", {"echo"}, true, true},
      {"other.test", {"echo"}, true, false},  // name not on the certificate
      {"quic.test", {"echo"}, false, false},  // not signed by a trusted root
      {"quic.test", {"doq"}, true, false},    // no common application protocol
  };
  for (const auto& tc : cases) {
    auto cfg = clientConfig(tc.alpn, tc.name);
    cfg.InsecureSkipVerify = false;
    if (tc.trusted) cfg.RootCAs = pool;
    auto r = RunSync(dial(server->Addr(), cfg));
    EXPECT_EQ(r.has_value(), tc.ok) << tc.name << " " << tc.alpn[0] << " " << (r ? "" : r.error().Message());
    if (!r) {
      EXPECT_TRUE(r.error() == ErrHandshakeFailed) << r.error().Message();
    } else {
      (void)(*r)->CloseWithError(0, {});
    }
  }
}

// Each way a connection ends has its own identity: an application close with its code, the
// idle timeout, a stateless reset from a server that does not know the connection, a handshake
// with nobody answering.
TEST_F(QuicTest, EndsAreToldApart) {
  // Application close with a code.
  {
    auto handler = [](ConnectionPtr c) -> Task<void> {
      (void)c->CloseWithError(0x2a, "bye");
      co_return;
    };
    testing_support::QuicServer server(cert_, testing_support::QuicServerConfig(cert_, {"echo"}), handler);
    ASSERT_TRUE(server.Ready());
    auto e = RunSync([](net::AddrPort to) -> Task<Result<std::optional<Error>>> {
      auto cfg = clientConfig({"echo"});
      auto c = co_await dial(to, cfg);
      // The server closes as soon as the handshake is done, so its close may reach the client
      // before the dial returns: then the dial itself ends with that close.
      if (!c) co_return std::optional<Error>(c.error());
      (void)co_await (*c)->Done();
      co_return (*c)->Err();
    }(server.Addr()));
    ASSERT_TRUE(e && *e) << (e ? "open" : e.error().Message());
    EXPECT_TRUE(**e == ErrApplicationClose) << (*e)->Message();
    EXPECT_EQ(ApplicationErrorCode(**e), 0x2a);
    EXPECT_EQ((*e)->Message(), "closed by peer: application error 0x2a");
  }
  // Idle timeout.
  {
    auto server = testing_support::QuicEchoServer(cert_, {"echo"});
    auto cfg = clientConfig({"echo"});
    cfg.MaxIdleTimeout = 300ms;
    auto e = RunSync([](net::AddrPort to, Config cfg) -> Task<Result<std::optional<Error>>> {
      auto c = co_await dial(to, cfg);
      if (!c) co_return Fail(c.error());
      (void)co_await (*c)->Done();
      co_return (*c)->Err();
    }(server->Addr(), cfg));
    ASSERT_TRUE(e && *e) << (e ? "open" : e.error().Message());
    EXPECT_TRUE(**e == ErrIdleTimeout) << (*e)->Message();
  }
  // Stateless reset: the relay starts sending the client's packets to another server with the
  // same reset key (as a restarted server would be), which knows nothing of the connection.
  {
    const std::vector<uint8_t> key(32, 7);
    auto first = testing_support::QuicEchoServer(cert_, {"echo"}, 0, key);
    auto second = testing_support::QuicEchoServer(cert_, {"echo"}, 0, key);
    ASSERT_TRUE(first->Ready() && second->Ready());
    Relay relay(first->Addr());
    auto c = RunSync(dial(relay.Addr(), clientConfig({"echo"})));
    ASSERT_TRUE(c) << c.error().Message();
    // One exchange first: the client then has the server's word that the handshake is done,
    // without which it would only probe with handshake packets, which get no reset.
    ASSERT_TRUE(RunSync(echoOnce(*c, "ready")));
    relay.To(second->Addr());
    auto got = RunSync(echoOnce(*c, std::string(200, 'r')));
    ASSERT_FALSE(got);
    // On a loaded machine the echo may give up before the reset has been read: every packet
    // the client sends after that is answered by another reset, so send again until one lands.
    auto e = (*c)->Err();
    for (int i = 0; i < 10 && !e; ++i) {
      std::this_thread::sleep_for(200ms);
      e = (*c)->Err();
      if (!e) {
        (void)RunSync(echoOnce(*c, std::string(50, 's')));
        e = (*c)->Err();
      }
    }
    ASSERT_TRUE(e);
    EXPECT_TRUE(*e == ErrStatelessReset) << e->Message();
  }
  // Handshake with nobody answering.
  {
    auto silent = testing_support::QuicClientSocket();
    auto to = *silent->LocalAddr().ip;
    auto cfg = clientConfig({"echo"});
    cfg.HandshakeTimeout = 300ms;
    auto r = RunSync(dial(to, cfg));
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error() == ErrHandshakeTimeout) << r.error().Message();
    (void)silent->Close();
  }
}

// A second connection resumes the session from the ticket of the first and sends its request
// in 0-RTT; tokens from the server are kept for the next dial.
TEST_F(QuicTest, ResumesWithTicketAndSendsEarlyData) {
  auto scfg = testing_support::QuicServerConfig(cert_, {"echo"});
  scfg.Allow0RTT = true;
  auto handler = [](ConnectionPtr c) -> Task<void> {
    for (;;) {
      auto s = co_await c->AcceptStream(Context::Background());
      if (!s) co_return;
      std::vector<uint8_t> buf(1024);
      auto n = co_await (*s)->Read(buf);
      if (n) (void)co_await (*s)->Write(std::span<const uint8_t>(buf.data(), *n));
      (void)(*s)->CloseWrite();
    }
  };
  testing_support::QuicServer server(cert_, scfg, handler);
  ASSERT_TRUE(server.Ready());
  auto cfg = clientConfig({"echo"});
  cfg.Sessions = std::make_shared<SessionCache>();
  cfg.Tokens = NewTokenStore(1, 10);
  cfg.Allow0RTT = true;
  auto r = RunSync([](net::AddrPort to, Config cfg) -> Task<Result<std::vector<std::string>>> {
    std::vector<std::string> out;
    for (int i = 0; i < 2; ++i) {
      auto c = co_await dial(to, cfg);
      if (!c) co_return Fail(c.error());
      auto got = co_await echoOnce(*c, "early");
      out.push_back(got ? *got : got.error().Message());
      auto st = (*c)->State();
      out.push_back(Sprintf("resumed=%v 0rtt=%v", st.Resumed, st.Used0RTT));
      // Let the ticket arrive before the next dial.
      (void)co_await common::task::Sleep(Context::Background(), 100ms);
      (void)(*c)->CloseWithError(0, {});
    }
    co_return out;
  }(server.Addr(), cfg));
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(*r, (std::vector<std::string>{"early", "resumed=false 0rtt=false", "early", "resumed=true 0rtt=true"}));
}

// Keep-alive packets hold a connection open past the idle timeout of both ends.
TEST_F(QuicTest, KeepAliveOutlivesTheIdleTimeout) {
  auto scfg = testing_support::QuicServerConfig(cert_, {"echo"});
  scfg.MaxIdleTimeout = 400ms;
  auto server = std::make_unique<testing_support::QuicServer>(cert_, scfg, [](ConnectionPtr c) -> Task<void> {
    for (;;) {
      auto s = co_await c->AcceptStream(Context::Background());
      if (!s) co_return;
      std::vector<uint8_t> buf(64);
      auto n = co_await (*s)->Read(buf);
      if (n) (void)co_await (*s)->Write(std::span<const uint8_t>(buf.data(), *n));
      (void)(*s)->CloseWrite();
    }
  });
  ASSERT_TRUE(server->Ready());
  auto cfg = clientConfig({"echo"});
  cfg.MaxIdleTimeout = 400ms;
  cfg.KeepAlivePeriod = 100ms;
  auto c = RunSync(dial(server->Addr(), cfg));
  ASSERT_TRUE(c) << c.error().Message();
  std::this_thread::sleep_for(1200ms);
  EXPECT_FALSE((*c)->Err()) << (*c)->Err()->Message();
  auto got = RunSync(echoOnce(*c, "still here"));
  EXPECT_EQ(got.value_or(got.error().Message()), "still here");
}

// The stores keep what they were told to, within their bounds: tokens per server newest first
// and used once, the least recently used server dropped first.
// The server's side of ParkedWaitsWakeForWhatConcernsThem: each event only after the client
// has answered the one before, so that the client's other waits are parked meanwhile.
Task<void> oneOfEach(ConnectionPtr c) {
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), 10s);
  auto next = [&]() -> Task<bool> {
    auto d = co_await c->ReceiveDatagram(ctx);
    co_return d&& std::string(d->begin(), d->end()) == "next";
  };
  if (auto u = co_await c->OpenUniStream(ctx); u) {
    (void)co_await (*u)->Write(bytes("u"));
    (void)(*u)->Close();
  }
  if (!co_await next()) co_return;
  (void)c->SendDatagram(bytes("d"));
  if (!co_await next()) co_return;
  auto b = co_await c->OpenStream(ctx);
  if (!b) co_return;
  (void)co_await (*b)->Write(bytes("b"));
  (void)(*b)->CloseWrite();
  std::vector<uint8_t> back(1);
  if (!co_await net::ReadFull(**b, back)) co_return;
  (void)c->CloseWithError(0x2c, "done");
}

Task<std::string> readAll(StreamPtr s) {
  std::string out;
  std::vector<uint8_t> buf(64);
  for (;;) {
    auto n = co_await s->Read(buf);
    if (!n) co_return out;
    out.append(reinterpret_cast<const char*>(buf.data()), *n);
  }
}

// What the client's waits of ParkedWaitsWakeForWhatConcernsThem got, each under its own lock.
struct Seen {
  std::mutex mu;
  std::map<std::string, std::string> got;  // wait -> what it got (or its error)
  void Put(const std::string& wait, std::string what) {
    std::lock_guard l(mu);
    got[wait] = std::move(what);
  }
  size_t Count() {
    std::lock_guard l(mu);
    return got.size();
  }
};

// Accepts the server's next stream of its kind, puts what it carried, and answers: on a
// bidirectional stream with a byte back, otherwise with a datagram.
Task<void> acceptAndAnswer(ConnectionPtr c, bool bidi, std::shared_ptr<Seen> seen) {
  const std::string name = bidi ? "bidi" : "uni";
  Result<StreamPtr> s = Fail("not accepted");
  if (bidi) {
    s = co_await c->AcceptStream(Context::Background());
  } else {
    s = co_await c->AcceptUniStream(Context::Background());
  }
  if (!s) {
    seen->Put(name, s.error().Message());
    co_return;
  }
  auto got = co_await readAll(*s);
  seen->Put(name, got);
  if (bidi) {
    (void)co_await (*s)->Write(bytes("b"));
    (void)(*s)->Close();
  } else {
    (void)c->SendDatagram(bytes("next"));
  }
}

// A client parks at once on every kind of wait a connection has: an accept of each stream
// kind, a datagram and the connection's end. Each completes on its own event while the others
// stay parked; a wake that reaches the wrong waits stalls the exchange.
TEST_F(QuicTest, ParkedWaitsWakeForWhatConcernsThem) {
  testing_support::QuicServer server(cert_, testing_support::QuicServerConfig(cert_, {"echo"}), oneOfEach);
  ASSERT_TRUE(server.Ready());
  auto c = RunSync(dial(server.Addr(), clientConfig({"echo"})));
  ASSERT_TRUE(c) << c.error().Message();
  auto seen = std::make_shared<Seen>();
  using common::task::Spawn;
  Spawn(acceptAndAnswer(*c, false, seen), "uni waiter");
  Spawn(
      [](ConnectionPtr c, std::shared_ptr<Seen> seen) -> Task<void> {
        auto d = co_await c->ReceiveDatagram(Context::Background());
        seen->Put("datagram", d ? std::string(d->begin(), d->end()) : d.error().Message());
        (void)c->SendDatagram(bytes("next"));
      }(*c, seen),
      "datagram waiter");
  Spawn(acceptAndAnswer(*c, true, seen), "bidi waiter");
  Spawn(
      [](ConnectionPtr c, std::shared_ptr<Seen> seen) -> Task<void> {
        (void)co_await c->Done();
        auto e = c->Err();
        seen->Put("end", e ? Sprintf("0x%x", ApplicationErrorCode(*e).value_or(0)) : "none");
      }(*c, seen),
      "end waiter");
  for (int i = 0; i < 1000 && seen->Count() < 4; ++i) std::this_thread::sleep_for(10ms);
  std::lock_guard l(seen->mu);
  EXPECT_EQ(seen->got,
            (std::map<std::string, std::string>{{"uni", "u"}, {"datagram", "d"}, {"bidi", "b"}, {"end", "0x2c"}}));
}

TEST(Stores, KeepWithinTheirBounds) {
  auto tokens = NewTokenStore(2, 2);
  auto tok = [](uint8_t b) { return std::vector<uint8_t>{b}; };
  tokens->Put("a", tok(1));
  tokens->Put("a", tok(2));
  tokens->Put("a", tok(3));  // the oldest of a goes
  tokens->Put("b", tok(4));
  tokens->Put("c", tok(5));  // a is the least recently used server
  EXPECT_FALSE(tokens->Pop("a"));
  EXPECT_EQ(tokens->Pop("b"), tok(4));
  EXPECT_FALSE(tokens->Pop("b"));
  EXPECT_EQ(tokens->Pop("c"), tok(5));

  SessionCache sessions(1);
  sessions.Put("a", Session{{1}, {2}});
  sessions.Put("b", Session{{3}, {4}});
  EXPECT_FALSE(sessions.Get("a"));
  ASSERT_TRUE(sessions.Get("b"));
  EXPECT_EQ(sessions.Get("b")->Ticket, std::vector<uint8_t>{3});
}

// The errors callers branch on: a too-large datagram names the payload that fits, and the
// network failures are told apart from the caller's.
TEST(QuicErrors, Taxonomy) {
  const auto big = Wrap(DatagramTooLargeError(1180), "send");
  EXPECT_EQ(big.Message(), "send: datagram too large: the largest payload is 1180 bytes");
  EXPECT_TRUE(big == ErrDatagramTooLarge);
  EXPECT_EQ(MaxDatagramPayload(big), 1180u);
  EXPECT_EQ(MaxDatagramPayload(ErrStreamLimit), std::nullopt);
  EXPECT_TRUE(IsNetworkError(ApplicationCloseError(7, true)));
  EXPECT_TRUE(IsNetworkError(Wrap(ErrIdleTimeout, "read")));
  EXPECT_TRUE(IsTemporary(ErrStreamLimit));
  EXPECT_FALSE(IsTemporary(ApplicationCloseError(7, true)));
  EXPECT_FALSE(IsNetworkError(big));
  EXPECT_FALSE(IsNetworkError(Error("bad certificate")));
}

}  // namespace
}  // namespace core::transport::quic
