/*
 * Checks the Trojan adapter at two levels: what NewTrojan accepts or refuses, and what travels
 * through a built adapter to servers on loopback. The traffic tests start a peer, pin its
 * certificate fingerprint, dial through the adapter and compare what comes back, for plain TLS,
 * gRPC and WebSocket. The peers must use the same password as the option() helper, or their
 * handshakes would fail.
 */
#include "core/adapter/outbound/trojan.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/common/net/tcp.hpp"
#include "core/common/task/runtime.hpp"
#include "testing/dnsmasq.hpp"
#include "testing/echo_server.hpp"
#include "testing/h2_server.hpp"
#include "testing/http_server.hpp"
#include "testing/protocol_servers.hpp"
#include "testing/proxy_peers.hpp"
#include "testing/udp_exchange.hpp"

namespace core::adapter::outbound {
namespace {

using common::task::RunSync;
using testing_support::meta;
using testing_support::roundTrip;
using Bytes = std::vector<uint8_t>;

// Smallest usable record: plain TLS, no SNI, no UDP. The name matters, since later tests expect it
// in Chains().
TrojanOption option(uint16_t port, const std::string& fingerprint) {
  TrojanOption o;
  o.Name = "trojan";
  o.Server = "127.0.0.1";
  o.Port = port;
  o.Password = "s3cret";
  o.Fingerprint = fingerprint;
  return o;
}

// Runs the flow rules of NewTrojan through a table; nothing is dialed, so port 443 needs no
// listener.
TEST(TrojanAdapter, FlowsAtConstruction) {
  struct Case {
    std::string network, flow, wantFlow, wantErr;
  };
  const Case cases[] = {
      {"", "xtls-rprx-direct-udp443", "xtls-rprx-direct", ""},  // cut to 16 characters
      {"tcp", "xtls-rprx-origin", "xtls-rprx-origin", ""},
      {"", "xtls-rprx-splice", "xtls-rprx-direct", ""},
      {"", "xtls-rprx-vision", "", "unsupported xtls flow type: xtls-rprx-vision"},
      {"", "xtls-rprx", "", ""},           // shorter than 16: ignored
      {"ws", "xtls-rprx-direct", "", ""},  // only plain TLS takes a flow
  };
  for (const auto& c : cases) {
    auto o = option(443, "");
    o.Network = c.network;
    o.Flow = c.flow;
    auto t = NewTrojan(o);
    // A non-empty wantErr marks a row that must fail with exactly this message; the remaining
    // checks need an adapter, hence the continue.
    if (!c.wantErr.empty()) {
      ASSERT_FALSE(t) << c.flow;
      EXPECT_EQ(t.error().Message(), c.wantErr);
      continue;
    }
    ASSERT_TRUE(t) << t.error().Message();
    EXPECT_EQ((*t)->Type(), AdapterType::Trojan);
    EXPECT_TRUE((*t)->SupportUOT());
    EXPECT_TRUE((*t)->SupportWithDialer());
  }
  // Two bytes of hex where a SHA-256 pin needs 32, so construction fails on length.
  auto bad = option(443, "ab:cd");
  ASSERT_FALSE(NewTrojan(bad));
  EXPECT_EQ(NewTrojan(bad).error().Message(), "fingerprint string length error,need sha256 fingerprint");
  // The address text brackets an IPv6 server.
  auto v6 = option(8443, "");
  v6.Server = "::1";
  EXPECT_EQ((*NewTrojan(v6))->Addr(), "[::1]:8443");
}

// Construction accepts this flow, so the failure has to come from the dial.
TEST(TrojanAdapter, XTLSFlowDialFailsNamingTheFlow) {
  testing_support::EchoServer echo;  // not a TLS server: the dial must fail before TLS matters
  auto o = option(echo.Port(), "");
  o.Flow = "xtls-rprx-origin";
  auto t = *NewTrojan(o);
  auto c = RunSync(t->DialContext(Context::Background(), meta("", "127.0.0.1", 80), {}));
  ASSERT_FALSE(c);
  EXPECT_NE(c.error().Message().find("xtls-rprx-origin"), std::string::npos) << c.error().Message();
  // The error text must not leak the password.
  EXPECT_EQ(c.error().Message().find("s3cret"), std::string::npos);
}

TEST(TrojanAdapterInterop, TcpThroughTrojanServer) {
  testing_support::TrojanServer server("s3cret");
  ASSERT_TRUE(server.Ready());
  testing_support::HttpServer http;
  http.Route("/hello", 200, "hello through trojan");
  testing_support::EchoServer echo;

  auto t = *NewTrojan(option(server.Port(), server.Fingerprint()));
  auto c = RunSync(t->DialContext(Context::Background(), meta("", "127.0.0.1", echo.Port()), {}));
  ASSERT_TRUE(c) << c.error().Message();
  // The chain holds the adapter's own name, set in option().
  EXPECT_EQ((*c)->Chains(), (constant::Chain{"trojan"}));
  EXPECT_EQ(roundTrip(**c, "ping over trojan"), "ping over trojan");
  // A destination by name is sent as a name, resolved by the server.
  auto byName = RunSync(t->DialContext(Context::Background(), meta("localhost", "", http.Port()), {}));
  ASSERT_TRUE(byName) << byName.error().Message();
  std::string reply = testing_support::httpGetOver(**byName, "localhost", "/hello");
  // rfind with position 0 matches at the start alone, so this is a prefix test.
  EXPECT_EQ(reply.rfind("HTTP/1.1 200", 0), 0u) << reply;
  EXPECT_NE(reply.find("\r\n\r\nhello through trojan"), std::string::npos) << reply;

  // A wrong pin is refused before any password is sent.
  std::string otherPin;
  // Builds 32 colon-separated bytes, 95 characters in all. The length is valid, so NewTrojan
  // accepts the pin and the mismatch shows up during the TLS handshake.
  for (int i = 0; i < 32; ++i) otherPin += i ? ":AB" : "AB";
  auto wrong = *NewTrojan(option(server.Port(), otherPin));
  auto r = RunSync(wrong->DialContext(Context::Background(), meta("", "127.0.0.1", echo.Port()), {}));
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().Message().find("certificate fingerprints do not match"), std::string::npos)
      << r.error().Message();
}

TEST(TrojanAdapterInterop, DnsOverTrojanUdp) {
  testing_support::TrojanServer server("s3cret");
  ASSERT_TRUE(server.Ready());
  testing_support::Dnsmasq dns({"--address=/a.test/10.1.2.3"});
  ASSERT_TRUE(dns.Ready()) << dns.Log();
  auto o = option(server.Port(), server.Fingerprint());
  o.UDP = true;
  auto t = *NewTrojan(o);
  auto pc =
      RunSync(t->ListenPacketContext(Context::Background(), testing_support::UdpMeta("127.0.0.1", dns.Port()), {}));
  ASSERT_TRUE(pc) << pc.error().Message();
  EXPECT_EQ((*pc)->Chains(), (constant::Chain{"trojan"}));
  // Serves as the datagram's destination and as the source expected on the reply.
  const net::AddrPort to{*net::ParseIP("127.0.0.1"), dns.Port()};
  auto answer = testing_support::Exchange(**pc, testing_support::DNSQuery("a.test", 0x4242), to);
  ASSERT_TRUE(answer) << answer.error().Message();
  EXPECT_EQ(answer->second, to);
  // A DNS header takes 12 bytes and an IPv4 address 4, so this guards the indexing and the end() -
  // 4 below.
  ASSERT_GE(answer->first.size(), 16u);
  // High byte of the query ID 0x4242, which a DNS reply repeats.
  EXPECT_EQ(answer->first[0], 0x42);
  // The reply ends with the data of its A record, the four address bytes.
  EXPECT_EQ(Bytes(answer->first.end() - 4, answer->first.end()), (Bytes{10, 1, 2, 3}));
  EXPECT_TRUE((*pc)->Close());
}

// gRPC tunnels on the proxy's shared HTTP/2 connection to an echoing HTTP/2 server: what comes
// back is exactly what the server received, the Trojan header first.
TEST(TrojanAdapter, GrpcTunnelsShareOneConnection) {
  testing_support::TempDir dir;
  auto cert = testing_support::MakeSelfSigned(dir);
  testing_support::H2EchoServer echo({.Tls = true, .CertFile = cert.cert, .KeyFile = cert.key});
  auto o = option(echo.Port(), cert.fingerprint);
  o.Network = "grpc";
  o.GrpcOpts.GrpcServiceName = "svc";
  auto t = *NewTrojan(o);
  const std::string digest = transport::trojan::hexSha224("s3cret");
  // Two dials on one adapter: the second must reuse the connection opened by the first.
  for (uint16_t port : {80, 443}) {
    auto c = RunSync(t->DialContext(Context::Background(), meta("", "10.0.0.1", port), {}));
    ASSERT_TRUE(c) << c.error().Message();
    std::string want = digest + "\r\n\x01\x01\x0a" + std::string("\0\0\x01", 3) +
                       std::string{char(port >> 8), char(port & 0xff)} + "\r\n";
    ASSERT_TRUE(RunSync((*c)->Write(Bytes{'h', 'e', 'l', 'l', 'o'})));
    // Room for the 68-byte header plus the 5 bytes of "hello".
    std::string got(want.size() + 5, '\0');
    ASSERT_TRUE(RunSync(net::ReadFull(**c, std::span(reinterpret_cast<uint8_t*>(got.data()), got.size()))));
    EXPECT_EQ(got, want + "hello");
  }
  // One connection but two requests shows that each tunnel was a stream of its own on the shared
  // transport.
  EXPECT_EQ(echo.Connections(), 1);
  auto reqs = echo.Requests();
  ASSERT_EQ(reqs.size(), 2u);
  // The service name "svc" becomes the first part of the request path.
  EXPECT_EQ(reqs[0][":path"], "/svc/Tun");
}

// v2ray's trojan inbound behind WebSocket over TLS: TCP and UDP.
TEST(TrojanAdapterInterop, WebsocketThroughV2ray) {
  // The adjacent raw strings join into a single JSON object. Its path "/tj" has to equal
  // WSOpts.Path below for the WebSocket upgrade to succeed.
  testing_support::V2ray v2(
      R"({"listen":"127.0.0.1","port":%PORT%,"protocol":"trojan","settings":{"clients":[{"password":"s3cret"}]},)"
      R"("streamSettings":{"network":"ws","security":"tls","wsSettings":{"path":"/tj"},)"
      R"("tlsSettings":{"certificates":[{"certificateFile":"%CERT%","keyFile":"%KEY%"}]}}})");
  ASSERT_TRUE(v2.Ready());
  testing_support::EchoServer echo;
  testing_support::Dnsmasq dns({"--address=/a.test/10.1.2.3"});
  ASSERT_TRUE(dns.Ready()) << dns.Log();
  auto o = option(v2.Port(), v2.Fingerprint());
  o.Network = "ws";
  o.WSOpts.Path = "/tj";
  o.UDP = true;
  auto t = *NewTrojan(o);
  auto c = RunSync(t->DialContext(Context::Background(), meta("", "127.0.0.1", echo.Port()), {}));
  ASSERT_TRUE(c) << c.error().Message();
  EXPECT_EQ(roundTrip(**c, "ping over trojan websocket"), "ping over trojan websocket");

  // With "ws" there is no shared transport, so this call dials a second connection and runs the
  // UDP command over its own WebSocket.
  auto pc =
      RunSync(t->ListenPacketContext(Context::Background(), testing_support::UdpMeta("127.0.0.1", dns.Port()), {}));
  ASSERT_TRUE(pc) << pc.error().Message();
  const net::AddrPort to{*net::ParseIP("127.0.0.1"), dns.Port()};
  auto answer = testing_support::Exchange(**pc, testing_support::DNSQuery("a.test", 0x2121), to);
  ASSERT_TRUE(answer) << answer.error().Message();
  EXPECT_EQ(Bytes(answer->first.end() - 4, answer->first.end()), (Bytes{10, 1, 2, 3}));
}

}  // namespace
}  // namespace core::adapter::outbound
