/*
 * Drives the SOCKS5 adapter against real servers (dante, microsocks, dante behind stunnel) and,
 * for replies that need exact control, against a small scripted server. In the scripted UDP tests
 * the server announces a relay address that belongs to a socket held by the test, so headers can
 * be compared byte by byte and datagrams forged. An association lives only as long as its control
 * connection, so the scripted server keeps that connection open until a test closes it. The end of
 * the file runs the shared packet contract on two socksPacketConn objects wired to each other,
 * without any handshake.
 */
#include "core/adapter/outbound/socks5.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>
#include <vector>

#include "core/common/format/format.hpp"
#include "core/common/net/pipe.hpp"
#include "core/common/net/tcp.hpp"
#include "core/common/task/runtime.hpp"
#include "testing/echo_server.hpp"
#include "testing/proxy_peers.hpp"
#include "testing/conn_contract.hpp"
#include "testing/dnsmasq.hpp"
#include "testing/proxy_servers.hpp"
#include "testing/testing.hpp"
#include "testing/udp_exchange.hpp"

namespace core::adapter::outbound {
namespace {

using testing_support::Dante;

using namespace std::chrono_literals;
using common::task::RunSync;
using testing_support::EchoServer;
using testing_support::meta;
using testing_support::roundTrip;
using Bytes = std::vector<uint8_t>;
using testing_support::Exchange;
using testing_support::ReadOne;
using testing_support::UdpMeta;

// No login, no TLS and no UDP unless a test switches them on. With TLS off NewSocks5 has no
// failing path, which is why many tests dereference its result at once.
Socks5Option option(uint16_t port) {
  Socks5Option o;
  o.Name = "socks";
  o.Server = "127.0.0.1";
  o.Port = port;
  return o;
}

TEST(Socks5AdapterInterop, DanteConnect) {
  if (!testing_support::RequireProgram("danted", "dante-server")) return;
  EchoServer echo;
  Dante dante;
  auto s = *NewSocks5(option(dante.Port()));
  // One destination given as an IP address and one as a host name, the two kinds of metadata the
  // CONNECT request has to encode.
  for (auto m : {meta("", "127.0.0.1", echo.Port()), meta("localhost", "", echo.Port())}) {
    auto c = RunSync(s->DialContext(Context::Background(), m, {}));
    ASSERT_TRUE(c) << c.error().Message();
    EXPECT_EQ((*c)->Chains(), (constant::Chain{"socks"}));
    EXPECT_EQ(roundTrip(**c, "via dante"), "via dante");
  }
  // A destination nobody listens on: dante refuses and the dial fails with its reply code.
  auto refused = RunSync(s->DialContext(Context::Background(), meta("", "127.0.0.1", testing_support::FreePort()), {}));
  ASSERT_FALSE(refused);
  // Searching backwards from position 0 can match only at the start, so this is a prefix test. The
  // rest of the message depends on the server's reply code.
  EXPECT_EQ(refused.error().Message().rfind("SOCKS error: ", 0), 0u) << refused.error().Message();
}

TEST(Socks5AdapterInterop, MicrosocksWithLogin) {
  EchoServer echo;
  testing_support::Microsocks microsocks({.user = "alice", .password = "s3cret"});
  ASSERT_TRUE(microsocks.Ready());
  const uint16_t port = microsocks.Port();
  // An empty want means that the dial succeeds; otherwise it is the exact error message.
  struct Case {
    std::string user, pass, want;
  };
  // In the last row the user name is empty, so the adapter has no login to offer and the server's
  // demand for one becomes the error. The middle row does log in and is turned down.
  const Case cases[] = {
      {"alice", "s3cret", ""},
      {"alice", "wrong", "rejected username/password"},
      {"", "", "SOCKS need auth"},
  };
  for (const auto& c : cases) {
    auto o = option(port);
    o.UserName = c.user;
    o.Password = c.pass;
    auto r = RunSync((*NewSocks5(o))->DialContext(Context::Background(), meta("", "127.0.0.1", echo.Port()), {}));
    if (c.want.empty()) {
      ASSERT_TRUE(r) << r.error().Message();
      EXPECT_EQ(roundTrip(**r, "via microsocks"), "via microsocks");
    } else {
      ASSERT_FALSE(r) << c.user;
      EXPECT_EQ(r.error().Message(), c.want);
    }
  }
}

TEST(Socks5AdapterInterop, DanteUdpToDnsmasq) {
  if (!testing_support::RequireProgram("danted", "dante-server") ||
      !testing_support::RequireProgram("dnsmasq", "dnsmasq")) {
    return;
  }
  // The fixed answer for a.test makes the last bytes of the reply predictable.
  testing_support::Dnsmasq dnsmasq({"--address=/a.test/10.1.2.3"});
  ASSERT_TRUE(dnsmasq.Ready()) << dnsmasq.Log();
  const uint16_t dnsPort = dnsmasq.Port();
  Dante dante;
  auto o = option(dante.Port());
  o.UDP = true;
  auto s = *NewSocks5(o);
  EXPECT_TRUE(s->SupportUDP());
  auto pc = RunSync(s->ListenPacketContext(Context::Background(), UdpMeta("127.0.0.1", dnsPort), {}));
  ASSERT_TRUE(pc) << pc.error().Message();
  EXPECT_EQ((*pc)->Chains(), (constant::Chain{"socks"}));

  const net::AddrPort dns{*net::ParseIP("127.0.0.1"), dnsPort};
  auto answer = Exchange(**pc, testing_support::DNSQuery("a.test", 0x1234), dns);
  ASSERT_TRUE(answer) << answer.error().Message();
  const auto& [reply, from] = *answer;
  // The sender is the DNS server as named in the SOCKS UDP header, not dante's relay address from
  // which the datagram really arrived.
  EXPECT_EQ(from, dns);
  // A DNS header takes 12 bytes and an IPv4 address 4. With at least 16 bytes, the reads at both
  // ends of the reply stay in range.
  ASSERT_GE(reply.size(), 16u);
  // The reply repeats the query's identifier 0x1234, high byte first.
  EXPECT_EQ(reply[0], 0x12);
  EXPECT_EQ(reply[1], 0x34);
  EXPECT_EQ(Bytes(reply.end() - 4, reply.end()), (Bytes{10, 1, 2, 3}));
  EXPECT_TRUE((*pc)->Close());
}

// A SOCKS5 server that accepts UDP ASSOCIATE and answers with a chosen bound address.
class FakeSocks {
 public:
  // The argument is the encoded address placed in the reply: type byte, address, port. The
  // listener is open before the task starts, so Port() is valid and a client can connect as soon
  // as the constructor returns.
  explicit FakeSocks(Bytes bound) {
    // The serving task shares the listener and the promise: it may still be finishing its accept
    // after the fixture is gone.
    listener_ = std::move(*net::ListenTcp(net::AddrPort{net::IPv4::loopback(), 0}));
    common::task::Spawn(serve(listener_, std::move(bound), control_), "fake socks");
  }
  // Closing the listener ends an Accept that is still waiting, which lets the serving task finish
  // when no client ever came.
  ~FakeSocks() { (void)listener_->Close(); }
  uint16_t Port() const { return listener_->LocalAddr().port; }
  // The server side of the control connection once the association is made.
  net::ConnPtr Control() {
    // A promise hands out its future once, so this may be called a single time per server. If the
    // handshake broke off, the promise stays unset and the caller gets null after the full 10
    // seconds.
    auto f = control_->get_future();
    return f.wait_for(10s) == std::future_status::ready ? f.get() : nullptr;
  }

 private:
  // Static, so that the task holds no pointer to the fixture. It serves one connection and returns
  // silently at the first failed read or write.
  static Task<void> serve(std::shared_ptr<net::TcpListener> l, Bytes bound,
                          std::shared_ptr<std::promise<net::ConnPtr>> control) {
    auto c = co_await l->Accept();
    if (!c) co_return;
    Bytes buf(3 + transport::socks5::MaxAddrLen);
    // Exactly three bytes are taken: version 5, one method, no authentication. The tests that use
    // this server therefore set no user name.
    if (!co_await net::ReadFull(**c, std::span(buf).first(3))) co_return;  // 5, 1, 0
    const Bytes choice{5, 0};
    if (!co_await (*c)->Write(choice)) co_return;
    if (!co_await net::ReadFull(**c, std::span(buf).first(3))) co_return;  // 5, 3, 0
    if (!co_await transport::socks5::ReadAddr(**c, buf)) co_return;
    // Version 5, success, reserved byte; the chosen bound address completes the reply.
    Bytes reply{5, 0, 0};
    reply.insert(reply.end(), bound.begin(), bound.end());
    if (!co_await (*c)->Write(reply)) co_return;
    // Set only after the reply is written. The promise also keeps a reference to the connection,
    // which would otherwise lose this task's one on return and take the association down with it.
    control->set_value(*c);
  }

  std::shared_ptr<net::TcpListener> listener_;
  std::shared_ptr<std::promise<net::ConnPtr>> control_ = std::make_shared<std::promise<net::ConnPtr>>();
};

Bytes boundAt(const std::string& hostport) {
  auto a = transport::socks5::ParseAddr(hostport);
  return Bytes(a->Bytes().begin(), a->Bytes().end());
}

TEST(Socks5Adapter, UnspecifiedBindAddressMeansTheServer) {
  auto relay = *net::ListenUdp(net::AddrPort{net::IPv4::loopback(), 0});
  FakeSocks server(boundAt(Sprintf("0.0.0.0:%d", relay->LocalAddr().ip->port)));
  auto o = option(server.Port());
  o.UDP = true;
  auto pc = RunSync((*NewSocks5(o))->ListenPacketContext(Context::Background(), UdpMeta("10.9.9.9", 53), {}));
  ASSERT_TRUE(pc) << pc.error().Message();

  const net::AddrPort target{*net::ParseIP("10.9.9.9"), 53};
  auto got = RunSync([](constant::PacketConn& pc, net::UdpConn& relay, net::AddrPort target) -> Task<Result<Bytes>> {
    const Bytes payload{'h', 'i'};
    if (auto w = co_await pc.WriteTo(payload, target); !w) co_return Fail(w.error());
    Bytes buf(512);
    auto r = co_await relay.ReadFrom(buf);
    if (!r) co_return Fail(r.error());
    buf.resize(r->first);
    co_return buf;
  }(**pc, *relay, target));
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(*got, (Bytes{0, 0, 0, 1, 10, 9, 9, 9, 0, 53, 'h', 'i'}));
  (void)(*pc)->Close();
}

TEST(Socks5Adapter, RelayedDatagrams) {
  auto relay = *net::ListenUdp(net::AddrPort{net::IPv4::loopback(), 0});
  auto stranger = *net::ListenUdp(net::AddrPort{net::IPv4::loopback(), 0});
  FakeSocks server(boundAt(relay->LocalAddr().String()));
  auto o = option(server.Port());
  o.UDP = true;
  auto pc = RunSync((*NewSocks5(o))->ListenPacketContext(Context::Background(), UdpMeta("10.9.9.9", 53), {}));
  ASSERT_TRUE(pc) << pc.error().Message();

  // Learn the client's UDP address from a first datagram.
  auto client = RunSync([](constant::PacketConn& pc, net::UdpConn& relay) -> Task<Result<net::AddrPort>> {
    const Bytes first{'x'};
    const net::AddrPort to{*net::ParseIP("10.9.9.9"), 53};
    if (auto w = co_await pc.WriteTo(first, to); !w) co_return Fail(w.error());
    Bytes buf(512);
    auto r = co_await relay.ReadFrom(buf);
    if (!r) co_return Fail(r.error());
    co_return r->second;
  }(**pc, *relay));
  ASSERT_TRUE(client) << client.error().Message();

  // Sends a hand-built datagram straight to the adapter's UDP socket. The ASSERT leaves only this
  // lambda, not the test.
  auto send = [&](net::UdpConn& from, Bytes datagram) { ASSERT_TRUE(RunSync(from.WriteTo(datagram, *client))); };
  auto read = [&]() { return ReadOne(**pc); };

  // Only the relay is listened to: the stranger's datagram is dropped, the relay's comes through.
  send(*stranger, {0, 0, 0, 1, 6, 6, 6, 6, 0, 1, 'e', 'v', 'i', 'l'});
  // The stranger's datagram is well formed and comes from the same IP, so only its port gives it
  // away. It was sent first; without the source check the read would return it instead of this
  // one.
  send(*relay, {0, 0, 0, 1, 10, 9, 9, 9, 0, 53, 'o', 'k'});
  auto ok = read();
  ASSERT_TRUE(ok) << ok.error().Message();
  EXPECT_EQ(ok->first, (Bytes{'o', 'k'}));
  EXPECT_EQ(ok->second.String(), "10.9.9.9:53");

  // A source named by domain fails that read; a broken header too; the association stays.
  send(*relay, {0, 0, 0, 3, 1, 'a', 0, 53, 'n'});
  auto named = read();
  ASSERT_FALSE(named);
  EXPECT_EQ(named.error().Message(), "parse udp addr error");
  // The third byte is the fragment number; any value but 0 marks a fragment, which the decoder
  // rejects.
  send(*relay, {0, 0, 1, 1, 10, 9, 9, 9, 0, 53, 'f'});
  auto fragment = read();
  ASSERT_FALSE(fragment);
  EXPECT_EQ(fragment.error().Message(), "discarding fragmented payload");

  // The server closing the control connection ends a read that waits.
  auto control = server.Control();
  ASSERT_TRUE(control);
  // The read blocks its thread, so it runs on another one while this thread closes the control
  // connection.
  auto waiting = std::async(std::launch::async, read);
  // Gives the read time to be really waiting, so that the close interrupts it. The watcher then
  // sees the control connection end and closes the UDP socket.
  std::this_thread::sleep_for(50ms);
  (void)control->Close();
  ASSERT_EQ(waiting.wait_for(10s), std::future_status::ready);
  auto ended = waiting.get();
  ASSERT_FALSE(ended);
  // A timeout would mean that the read merely ran out of time, not that closing the control
  // connection ended it.
  EXPECT_FALSE(common::errors::IsTimeout(ended.error())) << ended.error().Message();
}

TEST(Socks5Adapter, DomainBindAddressFails) {
  // A domain is a valid bound address in the protocol, but the adapter needs an IP address to send
  // to, so the association fails although the handshake succeeded.
  FakeSocks server(boundAt("relay.example:4000"));
  auto o = option(server.Port());
  o.UDP = true;
  auto pc = RunSync((*NewSocks5(o))->ListenPacketContext(Context::Background(), UdpMeta("10.9.9.9", 53), {}));
  ASSERT_FALSE(pc);
  EXPECT_EQ(pc.error().Message(), "invalid UDP bind address");
}

TEST(Socks5Adapter, HandshakesAreBoundToTheCallersContext) {
  // A server that accepts and never answers.
  auto silent = *net::ListenTcp(net::AddrPort{net::IPv4::loopback(), 0});
  // Nothing calls Accept: the kernel completes the TCP connection from the listen backlog. The
  // dial gets through and the time runs out in the handshake.
  auto s = *NewSocks5(option(silent->LocalAddr().port));
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), 100ms);
  auto c = RunSync(s->DialContext(ctx, meta("example.org", "", 443), {}));
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error(), common::errors::ErrDeadlineExceeded) << c.error().Message();
  cancel();
  // A context of its own, as the first deadline has already passed and would fail the call before
  // the handshake.
  auto [udpCtx, udpCancel] = Context::WithTimeout(Context::Background(), 100ms);
  auto pc = RunSync(s->ListenPacketContext(udpCtx, UdpMeta("10.9.9.9", 53), {}));
  udpCancel();
  ASSERT_FALSE(pc);
  // The association wraps handshake errors, so the deadline is not compared directly as above. The
  // prefix shows that the connection itself was made; its spelling must match the adapter's text
  // exactly.
  EXPECT_EQ(pc.error().Message().rfind("client hanshake error: ", 0), 0u) << pc.error().Message();
}

TEST(Socks5AdapterInterop, DanteBehindStunnel) {
  if (!testing_support::RequireProgram("danted", "dante-server") ||
      !testing_support::RequireProgram("stunnel4", "stunnel4") ||
      !testing_support::RequireProgram("openssl", "openssl")) {
    return;
  }
  EchoServer echo;
  Dante dante;
  // Ends TLS in front of dante and passes the plain SOCKS stream on.
  testing_support::TlsFront front(dante.Port());
  ASSERT_TRUE(front.Ready());
  auto o = option(front.Port());
  o.TLS = true;
  o.Fingerprint = front.Fingerprint();
  auto c = RunSync((*NewSocks5(o))->DialContext(Context::Background(), meta("", "127.0.0.1", echo.Port()), {}));
  ASSERT_TRUE(c) << c.error().Message();
  EXPECT_EQ(roundTrip(**c, "socks in tls"), "socks in tls");

  // A failed TLS handshake on the control connection of an association.
  o.Fingerprint = std::string(64, 'b');
  o.UDP = true;
  auto pc = RunSync((*NewSocks5(o))->ListenPacketContext(Context::Background(), UdpMeta("127.0.0.1", 53), {}));
  ASSERT_FALSE(pc);
  // The association returns the TLS error unwrapped, so the address prefix has to be part of it
  // already.
  EXPECT_EQ(pc.error().Message().rfind(Sprintf("127.0.0.1:%d connect error: ", front.Port()), 0), 0u)
      << pc.error().Message();
}

TEST(Socks5Adapter, Basics) {
  auto o = option(1080);
  o.UserName = "u";
  auto s = *NewSocks5(o);
  EXPECT_EQ(s->Type(), AdapterType::Socks5);
  EXPECT_FALSE(s->SupportUDP());
  EXPECT_TRUE(s->SupportWithDialer());
  // The null dialer shows that the call is refused before a dialer is needed.
  auto pc = RunSync(s->ListenPacketWithDialer(Context::Background(), nullptr, UdpMeta("10.9.9.9", 53)));
  ASSERT_FALSE(pc);
  EXPECT_EQ(pc.error().Message(), "no support");
  o.TLS = true;
  // Not hexadecimal, so construction itself fails. TLS must be on for this, because the
  // fingerprint is not looked at without it.
  o.Fingerprint = "zz";
  EXPECT_FALSE(NewSocks5(o));
}

// The packet contract: one association's datagrams with the SOCKS UDP header, each end taking
// the other's socket as its relay (UDP: nothing to hold part-way).
const bool linked = testing_support::LinkConnContract();
testing_support::PacketPair socksPair() {
  auto a = *net::ListenUdp({*net::ParseIP("127.0.0.1"), 0});
  auto b = *net::ListenUdp({*net::ParseIP("127.0.0.1"), 0});
  // No watcher runs here. The pipe ends are there for Close, which closes the control connection
  // before the socket.
  auto [x, y] = net::Pipe();  // the control connections
  const auto to = *net::ParseAddrPort("192.0.2.1:53");
  return {std::make_shared<socksPacketConn>(a, *b->LocalAddr().ip, x),
          std::make_shared<socksPacketConn>(b, *a->LocalAddr().ip, y), to, to};
}
using testing_support::PacketConnContract;
INSTANTIATE_TEST_SUITE_P(Socks5, PacketConnContract,
                         ::testing::Values(testing_support::PacketCase{"Socks5Udp", socksPair}),
                         testing_support::PacketCaseName);

}  // namespace
}  // namespace core::adapter::outbound
