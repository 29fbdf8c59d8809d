// Our Shadowsocks server inbounds with ss-local / ss-tunnel (shadowsocks-libev) and our own
// client in front, and a small stand-in for the tunnel behind them.
#include "core/listener/shadowsocks_service/shadowsocks_service.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <string>

#include "core/adapter/outbound/shadowsocks.hpp"
#include "core/common/net/relay.hpp"
#include "core/common/task/runtime.hpp"
#include "core/listener/shadowsocks/shadowsocks.hpp"
#include "core/transport/shadowsocks/method/method.hpp"
#include "core/transport/uot/uot.hpp"
#include "testing/http_server.hpp"
#include "testing/proxy_peers.hpp"
#include "testing/testing.hpp"
#include "testing/udp_echo.hpp"

namespace core::listener::shadowsocks_service {
namespace {

using namespace std::chrono_literals;
using common::task::RunSync;
using Bytes = std::vector<uint8_t>;
using testing_support::UdpEcho;

// Takes the tunnel's place: dials every queued connection's destination and relays; sends
// every queued datagram to its destination and writes the answer back.
struct fakeTunnel {
  fakeTunnel()
      : tcp(std::make_shared<common::task::Channel<constant::ConnContextPtr>>(16)),
        udp(std::make_shared<common::task::Channel<constant::PacketAdapterPtr>>(16)) {
    // The queue and the name come in as parameters, not captures: parameters are copied into the
    // coroutine's frame, while captures would die with the temporary lambda at the end of this
    // statement. The shared pointers also let the task outlive the fakeTunnel itself.
    common::task::Spawn([](constant::TCPQueue q, std::shared_ptr<std::string> inName) -> Task<void> {
      for (;;) {
        auto cc = co_await q->Receive();
        // Receive fails once the queue is closed, which is how the destructor ends this loop.
        if (!cc) co_return;
        *inName = (*cc)->Metadata()->InName;
        auto to = common::net::ParseAddrPort((*cc)->Metadata()->RemoteAddress());
        if (!to) continue;
        auto remote = co_await common::net::DialTcp(Context::Background(), *to);
        if (!remote) continue;
        // The relay runs as its own task, so one long connection does not keep the next queued one
        // from being dialed.
        common::task::Spawn(common::net::Relay((*cc)->Conn(), *remote));
      }
    }(tcp, inName));
    // Datagrams are handled one at a time, each from a fresh socket on a port the system picks.
    // One that gets no answer holds up the rest for the 2 seconds of its read deadline, which is
    // enough for tests that have one exchange under way.
    common::task::Spawn([](constant::UDPQueue q) -> Task<void> {
      for (;;) {
        auto p = co_await q->Receive();
        if (!p) co_return;
        auto to = (*p)->Metadata()->UDPAddr();
        auto sock = common::net::ListenUdp({common::net::IPv4::loopback(), 0});
        if (!to || !sock) continue;
        (void)co_await (*sock)->WriteTo((*p)->Data(), *to);
        Bytes buf(4096);
        (void)(*sock)->SetReadDeadline(std::chrono::steady_clock::now() + 2s);
        auto r = co_await (*sock)->ReadFrom(buf);
        // Only the r->first bytes received are written back, not the whole 4096-byte buffer, and
        // r->second passes on the address that answered as the datagram's source.
        if (r) (void)co_await (*p)->WriteBack(std::span(buf).first(r->first), r->second);
        (*p)->Drop();
        (void)(*sock)->Close();
      }
    }(udp));
  }
  // Closing the queues wakes both tasks out of Receive. Without it they would stay suspended after
  // the test, since each holds its own reference to its queue.
  ~fakeTunnel() {
    tcp->Close();
    udp->Close();
  }
  constant::TCPQueue tcp;
  constant::UDPQueue udp;
  // The TCP task stores the name before it dials, so once a page has come back through the tunnel
  // the name is already set and a test can compare it.
  std::shared_ptr<std::string> inName = std::make_shared<std::string>();
};

// Returns what curl prints, or an empty string when it cannot be started. The 10-second limit
// turns a stuck proxy into a failed comparison instead of a hang. With --socks5-hostname the proxy
// gets the host as written, so curl resolves nothing itself.
std::string curlThrough(uint16_t socksPort, const std::string& url) {
  std::string cmd = "curl -s --max-time 10 --socks5-hostname 127.0.0.1:" + std::to_string(socksPort) + " " + url;
  std::string out;
  FILE* f = popen(cmd.c_str(), "r");
  if (!f) return out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
  pclose(f);
  return out;
}

// One datagram to 127.0.0.1:port and its answer.
std::string udpExchange(uint16_t port, const std::string& msg) {
  // UDP gives no sign that the peer is listening yet, so the message is sent again after each 500
  // ms without an answer, up to 10 times. A dead path thus costs about 5 seconds and gives "". An
  // answer to an earlier attempt is as good as one to the latest, because every attempt sends the
  // same bytes.
  return RunSync([](uint16_t port, std::string msg) -> Task<std::string> {
    auto s = common::net::ListenUdp({common::net::IPv4::loopback(), 0});
    if (!s) co_return "";
    Bytes buf(4096);
    for (int attempt = 0; attempt < 10; ++attempt) {
      (void)co_await (*s)->WriteTo(Bytes(msg.begin(), msg.end()), {common::net::IPv4::loopback(), port});
      (void)(*s)->SetReadDeadline(std::chrono::steady_clock::now() + 500ms);
      auto r = co_await (*s)->ReadFrom(buf);
      if (r) co_return std::string(buf.begin(), buf.begin() + r->first);
    }
    co_return "";
  }(port, msg));
}

// A page travels from curl through ss-local, our listener and the fake tunnel to the HTTP server.
// A datagram takes the same road with ss-tunnel in front and the echo server at the end.
TEST(ShadowsocksInboundInterop, SsLocalAndSsTunnelThroughOurServer) {
  ASSERT_TRUE(testing_support::RequireProgram("ss-local", "shadowsocks-libev"));
  ASSERT_TRUE(testing_support::RequireProgram("curl", "curl"));
  testing_support::HttpServer http;
  http.Route("/hello", 200, "hello through shadowsocks");
  UdpEcho echo;
  // AEAD through the service listener, a stream cipher through the older one.
  for (std::string method : {"aes-128-gcm", "chacha20-ietf-poly1305", "aes-256-cfb"}) {
    // Declared before the listener, so that on every way out of the round, a failed assertion
    // included, the listener's handle is released before the queues close.
    fakeTunnel tunnel;
    uint16_t port = testing_support::FreePort();
    config::ShadowsocksServer cfg{true, "127.0.0.1:" + std::to_string(port), "pw", method};
    auto l = New(cfg, tunnel.tcp, tunnel.udp);
    ASSERT_TRUE(l) << method << ": " << l.error().Message();
    uint16_t local = testing_support::FreePort();
    testing_support::Peer sslocal({"ss-local", "-s", "127.0.0.1", "-p", std::to_string(port), "-b", "127.0.0.1", "-l",
                                   std::to_string(local), "-k", "pw", "-m", method});
    // The peer starts in the background and curl makes a single attempt, so the port must accept
    // connections first.
    ASSERT_TRUE(testing_support::WaitForPort(local));
    EXPECT_EQ(curlThrough(local, http.Url("/hello")), "hello through shadowsocks") << method;
    // Both listeners stamp the default inbound name (the older one used to drop it).
    EXPECT_EQ(*tunnel.inName, "DEFAULT-SHADOWSOCKS") << method;

    uint16_t tunnelPort = testing_support::FreePort(true);
    // It connects to the same server port as ss-local, because the listener has TCP and UDP on one
    // number. With -U it relays UDP only and opens no TCP port to wait for; the repeated sends of
    // udpExchange cover its start-up instead.
    testing_support::Peer sstunnel({"ss-tunnel", "-s", "127.0.0.1", "-p", std::to_string(port), "-b", "127.0.0.1", "-l",
                                    std::to_string(tunnelPort), "-L", "127.0.0.1:" + std::to_string(echo.Port()), "-k",
                                    "pw", "-m", method, "-U"});
    EXPECT_EQ(udpExchange(tunnelPort, "datagram"), "datagram") << method;
    EXPECT_TRUE((*l)->Close());
  }
}

// The same two roads with one v2ray process as the client for both, and with "none" among the
// methods. The "uot":false setting keeps datagrams on UDP, so the server's UDP socket is exercised
// and not its stream path.
TEST(ShadowsocksInboundInterop, V2rayOutboundThroughOurServer) {
  ASSERT_TRUE(testing_support::RequireProgram("v2ray", "v2ray"));
  testing_support::HttpServer http;
  http.Route("/v", 200, "hello v2ray");
  UdpEcho echo;
  for (std::string method : {"aes-128-gcm", "aes-256-gcm", "chacha20-ietf-poly1305", "none"}) {
    fakeTunnel tunnel;
    uint16_t port = testing_support::FreePort();
    config::ShadowsocksServer cfg{true, "127.0.0.1:" + std::to_string(port), "pw", method};
    auto l = New(cfg, tunnel.tcp, tunnel.udp);
    ASSERT_TRUE(l) << method;
    uint16_t socksPort = testing_support::FreePort(), dokoPort = testing_support::FreePort(true);
    testing_support::TempDir dir;
    // A SOCKS inbound for TCP and a fixed-destination UDP inbound, both out through shadowsocks.
    dir.Write("c.json",
              R"({"inbounds":[{"port":)" + std::to_string(socksPort) +
                  R"(,"listen":"127.0.0.1","protocol":"socks","settings":{"udp":false}},)"
                  R"({"port":)" +
                  std::to_string(dokoPort) +
                  R"(,"listen":"127.0.0.1","protocol":"dokodemo-door","settings":{"address":"127.0.0.1","port":)" +
                  std::to_string(echo.Port()) +
                  R"(,"network":"udp"}}],)"
                  R"("outbounds":[{"protocol":"shadowsocks","settings":{"servers":[{"address":"127.0.0.1","port":)" +
                  std::to_string(port) + R"(,"method":")" + method + R"(","password":"pw","uot":false}]}}]})");
    // Declared after dir, so it is destroyed first and the configuration file is still there for
    // as long as the peer exists.
    testing_support::Peer v2ray({"v2ray", "-config", dir.Join("c.json")});
    // This covers the SOCKS port only; the UDP inbound may come up a little later, which the
    // resends in udpExchange allow for.
    ASSERT_TRUE(testing_support::WaitForPort(socksPort)) << method;
    EXPECT_EQ(curlThrough(socksPort, http.Url("/v")), "hello v2ray") << method;
    EXPECT_EQ(udpExchange(dokoPort, "over v2ray"), "over v2ray") << method;
    EXPECT_TRUE((*l)->Close());
  }
}

// Datagrams travel inside one encrypted TCP stream: the client writes them to the stream, the
// server unpacks them into the UDP queue, and the answer returns on the same stream.
TEST(ShadowsocksInbound, UDPOverTCPFromOurClient) {
  fakeTunnel tunnel;
  UdpEcho echo;
  config::ShadowsocksServer cfg{true, "127.0.0.1:0", "pw", "aes-128-gcm"};
  auto l = New(cfg, tunnel.tcp, tunnel.udp);
  ASSERT_TRUE(l);
  // Port 0 lets the system choose, so the real address is read back. AddrList puts TCP addresses
  // first, which makes entry 0 the one to dial.
  auto at = *(*l)->AddrList()[0].ip;
  auto m = transport::shadowsocks::method::NewMethod("aes-128-gcm", "pw");
  auto got = RunSync([](transport::shadowsocks::method::MethodPtr m, common::net::AddrPort at,
                        uint16_t echo) -> Task<Result<std::string>> {
    auto raw = co_await common::net::DialTcp(Context::Background(), at);
    if (!raw) co_return Fail(raw.error());
    // The magic address is no real destination: it marks the stream as a carrier of datagrams.
    // Where each datagram goes is given to WriteTo, here the echo server's port.
    auto dest = *transport::socks5::ParseAddr(std::string(transport::uot::kMagicAddress) + ":443");
    // Nothing is awaited or checked here, so a refused handshake shows up only as an error of
    // WriteTo or ReadFrom below.
    auto c = m->DialEarlyConn(*raw, dest);
    transport::uot::ClientConn pc(c);
    Bytes msg{'u', 'o', 't'};
    auto w = co_await pc.WriteTo(msg, {common::net::IPv4::loopback(), echo});
    if (!w) co_return Fail(w.error());
    Bytes buf(2048);
    (void)pc.SetReadDeadline(std::chrono::steady_clock::now() + 5s);
    auto r = co_await pc.ReadFrom(buf);
    if (!r) co_return Fail(r.error());
    (void)pc.Close();
    co_return std::string(buf.begin(), buf.begin() + r->first);
  }(*m, at, echo.Port()));
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(*got, "uot");
}

// Runs our own outbound adapter against our own inbound, so both ends of UDP over TCP and of the
// 2022 method are checked together. The 2022 method needs a base64 key of a fixed length where the
// older one takes free text, hence a password for each cipher.
TEST(ShadowsocksInbound, AdapterWithUDPOverTCPAndThe2022Method) {
  UdpEcho echo;
  testing_support::HttpServer http;
  http.Route("/x", 200, "via 2022");
  for (auto [cipher, password] :
       {std::pair{"aes-256-gcm", "pw"}, {"2022-blake3-aes-128-gcm", "AAECAwQFBgcICQoLDA0ODw=="}}) {
    fakeTunnel tunnel;
    config::ShadowsocksServer cfg{true, "127.0.0.1:0", password, cipher};
    auto l = New(cfg, tunnel.tcp, tunnel.udp);
    ASSERT_TRUE(l);
    adapter::outbound::ShadowSocksOption o;
    o.Name = "ss";
    o.Server = "127.0.0.1";
    // The TCP port is all the adapter needs, since with UDPOverTCP its datagrams use the stream
    // too.
    o.Port = (*l)->AddrList()[0].ip->port;
    o.Cipher = cipher;
    o.Password = password;
    o.UDP = true;
    o.UDPOverTCP = true;
    auto ss = adapter::outbound::NewShadowSocks(o);
    ASSERT_TRUE(ss);
    EXPECT_TRUE((*ss)->SupportUOT());
    auto m = testing_support::meta("", "127.0.0.1", echo.Port());
    // Marks the request as UDP before it goes to the packet side of the adapter.
    m->NetWork = constant::NetWork::UDP;
    auto pc = RunSync((*ss)->ListenPacketContext(Context::Background(), m, {}));
    ASSERT_TRUE(pc) << pc.error().Message();
    auto got = RunSync([](constant::PacketConnPtr pc, uint16_t port) -> Task<Result<std::string>> {
      Bytes msg{'u', 'o', 't', '!'}, buf(2048);
      auto w = co_await pc->WriteTo(msg, {common::net::IPv4::loopback(), port});
      if (!w) co_return Fail(w.error());
      (void)pc->SetReadDeadline(std::chrono::steady_clock::now() + 5s);
      auto r = co_await pc->ReadFrom(buf);
      if (!r) co_return Fail(r.error());
      co_return std::string(buf.begin(), buf.begin() + static_cast<ptrdiff_t>(r->first));
    }(*pc, echo.Port()));
    ASSERT_TRUE(got) << cipher << ": " << got.error().Message();
    EXPECT_EQ(*got, "uot!");
    (void)(*pc)->Close();
    // TCP through the adapter to an HTTP server, answered through the tunnel.
    auto c =
        RunSync((*ss)->DialContext(Context::Background(), testing_support::meta("", "127.0.0.1", http.Port()), {}));
    ASSERT_TRUE(c) << c.error().Message();
    // HTTP/1.0 requires no Host header, so the request line and the blank line are a complete
    // request.
    auto body = testing_support::roundTrip(**c, "GET /x HTTP/1.0\r\n\r\n");
    EXPECT_NE(body.find("HTTP/1."), std::string::npos) << cipher;
  }
}

TEST(ShadowsocksInbound, ConfigsAndListenAddresses) {
  fakeTunnel tunnel;
  // Two addresses: two TCP listeners, then two UDP sockets.
  uint16_t p1 = testing_support::FreePort(), p2 = testing_support::FreePort();
  config::ShadowsocksServer two{true, "127.0.0.1:" + std::to_string(p1) + ",127.0.0.1:" + std::to_string(p2), "pw",
                                "aes-128-gcm"};
  auto l = New(two, tunnel.tcp, tunnel.udp);
  ASSERT_TRUE(l);
  auto addrs = (*l)->AddrList();
  // Two addresses with two protocols give 4 entries. Entries 0 and 1 are TCP in the order of the
  // setting, so they must carry p1 and p2.
  ASSERT_EQ(addrs.size(), 4u);
  EXPECT_EQ(addrs[0].network, "tcp");
  EXPECT_EQ(addrs[1].network, "tcp");
  EXPECT_EQ(addrs[0].ip->port, p1);
  EXPECT_EQ(addrs[1].ip->port, p2);
  // A later address that fails closes what the earlier ones opened.
  uint16_t p3 = testing_support::FreePort();
  // p1 is still held by the first listener, so p3 opens and the second address then fails. That is
  // why l is closed only after this check.
  config::ShadowsocksServer conflicting{true, "127.0.0.1:" + std::to_string(p3) + ",127.0.0.1:" + std::to_string(p1),
                                        "pw", "aes-128-gcm"};
  EXPECT_FALSE(New(conflicting, tunnel.tcp, tunnel.udp));
  // Binding p3 again succeeds only if the failed New let go of its TCP listener.
  auto reuse = common::net::ListenTcp({common::net::IPv4::loopback(), p3});
  EXPECT_TRUE(reuse) << "the first address was left open";
  EXPECT_TRUE((*l)->Close());

  config::ShadowsocksServer plain{true, "127.0.0.1:0", "pw", "plain"};
  auto bad = New(plain, tunnel.tcp, tunnel.udp);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), "cipher not supported");
  config::ShadowsocksServer dummy{true, "127.0.0.1:0", "pw", "dummy"};
  // Unlike "plain", this name is accepted. The listener is a temporary, so the test's handle to it
  // is gone at the end of the statement.
  EXPECT_TRUE(New(dummy, tunnel.tcp, tunnel.udp));

  // A literal @ in the password would be taken for the end of the user information, so it is
  // written %40 and decoded to "p@ss". The empty host stays in the listen text as ":8388", which
  // listenAddrs reads as every address.
  auto u = shadowsocks::ParseSSURL("ss://aes-128-gcm:p%40ss@:8388");
  ASSERT_TRUE(u);
  EXPECT_EQ(u->Cipher, "aes-128-gcm");
  EXPECT_EQ(u->Password, "p@ss");
  EXPECT_EQ(u->Listen, ":8388");

  // A setting that does not parse is reported without the password it holds.
  auto unparsed = shadowsocks::ParseSSURL("ss://aes-128-gcm:s3cret pw@[::1");
  // The bracket of the IPv6 host is never closed, so the text is not a valid URL.
  ASSERT_FALSE(unparsed);
  EXPECT_THAT(unparsed.error().Message(), testing::HasSubstr("ss-config"));
  EXPECT_THAT(unparsed.error().Message(), testing::Not(testing::HasSubstr("s3cret")));
}

}  // namespace
}  // namespace core::listener::shadowsocks_service
