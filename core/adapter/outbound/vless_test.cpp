#include "core/adapter/outbound/vless.hpp"

#include <gtest/gtest.h>

#include <openssl/sha.h>

#include <string>
#include <vector>

#include "core/adapter/outbound/vless_packet.hpp"
#include "core/adapter/outbound/vmess.hpp"
#include "core/transport/vmess/packetaddr.hpp"
#include "core/common/net/pipe.hpp"
#include "core/common/task/runtime.hpp"
#include "core/common/uuid/uuid.hpp"
#include "core/component/tls/conn.hpp"
#include "testing/conn_contract.hpp"
#include "testing/dnsmasq.hpp"
#include "testing/echo_server.hpp"
#include "testing/http_server.hpp"
#include "testing/protocol_servers.hpp"
#include "testing/proxy_peers.hpp"
#include "testing/tls_server.hpp"
#include "testing/udp_exchange.hpp"
#include "testing/vision_server.hpp"

namespace core::adapter::outbound {
namespace {

using common::task::RunSync;
using testing_support::meta;
using testing_support::roundTrip;
using Bytes = std::vector<uint8_t>;

constexpr const char* kUUID = "b831381d-6324-4d53-ad4f-8cda48b30811";

VlessOption option(uint16_t port) {
  VlessOption o;
  o.Name = "vless";
  o.Server = "127.0.0.1";
  o.Port = port;
  o.UUID = kUUID;
  return o;
}

TEST(VlessAdapter, FlowsAndEncodingsAtConstruction) {
  struct Case {
    std::string network, flow, wantErr;
  };
  const Case cases[] = {
      {"", "xtls-rprx-vision-udp443", ""},  // cut to "xtls-rprx-vision"
      {"", "xtls-rprx-directx", ""},
      {"", "xtls-rprx-nothin", "unsupported xtls flow type: xtls-rprx-nothin"},
      {"", "xtls-rprx", ""},            // shorter than 16: ignored
      {"ws", "not-a-flow-at-all", ""},  // ws takes no flow
  };
  for (const auto& c : cases) {
    auto o = option(443);
    o.Network = c.network;
    o.Flow = c.flow;
    auto v = NewVless(o);
    if (c.wantErr.empty()) {
      ASSERT_TRUE(v) << c.flow << ": " << v.error().Message();
      EXPECT_EQ((*v)->Type(), AdapterType::Vless);
    } else {
      ASSERT_FALSE(v) << c.flow;
      EXPECT_EQ(v.error().Message(), c.wantErr);
    }
  }
  struct Encoding {
    bool packetAddr, xudp;
    std::string encoding;
    bool wantXUDP;
  };
  const Encoding encodings[] = {
      {false, false, "", true},  // XUDP is the default, "xudp: false" or not
      {false, false, "packetaddr", false},
      {false, true, "packet", false},
      {true, false, "", false},
      {true, true, "", true},  // both stay set; XUDP wins when a session opens
      {false, false, "xudp", true},
  };
  for (const auto& e : encodings) {
    auto o = option(443);
    o.PacketAddr = e.packetAddr;
    o.XUDP = e.xudp;
    o.PacketEncoding = e.encoding;
    EXPECT_EQ((*NewVless(o))->SupportXUDP(), e.wantXUDP) << e.encoding << e.packetAddr << e.xudp;
  }
}

TEST(VlessAdapter, DestinationForms) {
  auto tcp = [](std::string host, std::string ip, std::string port) {
    auto m = meta(host, ip, 0);
    m->DstPort = std::move(port);
    return m;
  };
  struct Case {
    constant::MetadataPtr m;
    uint8_t type;
    Bytes addr;
    uint16_t port;
  };
  const Case cases[] = {
      {tcp("example.org", "93.184.216.34", "443"),
       transport::vless::AtypDomainName,
       {11, 'e', 'x', 'a', 'm', 'p', 'l', 'e', '.', 'o', 'r', 'g'},
       443},
      {tcp("", "10.0.0.1", "80"), transport::vless::AtypIPv4, {10, 0, 0, 1}, 80},
      {tcp("", "::ffff:10.0.0.2", "80"), transport::vless::AtypIPv4, {10, 0, 0, 2}, 80},
      {tcp("", "2001:db8::1", "8080"),
       transport::vless::AtypIPv6,
       {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1},
       8080},
      {tcp("", "", "x"), transport::vless::AtypDomainName, {0}, 0},  // nothing valid: an empty name
  };
  for (const auto& c : cases) {
    auto d = parseVlessAddr(*c.m, true);
    EXPECT_EQ(d.AddrType, c.type);
    EXPECT_EQ(d.Addr, c.addr);
    EXPECT_EQ(d.Port, c.port);
    EXPECT_FALSE(d.UDP);
    EXPECT_FALSE(d.Mux);
  }
  auto udp = tcp("", "10.0.0.1", "53");
  udp->NetWork = constant::NetWork::UDP;
  EXPECT_TRUE(parseVlessAddr(*udp, true).Mux);
  EXPECT_FALSE(parseVlessAddr(*udp, false).Mux);
  EXPECT_TRUE(parseVlessAddr(*udp, false).UDP);
}

TEST(VlessPacketConn, PlainFramingBothWays) {
  auto [a, b] = net::Pipe();
  const net::AddrPort dst{*net::ParseIP("10.0.0.1"), 53};
  vlessPacketConn pc(a, dst);
  // An empty datagram sends nothing; one over the limit is refused whole.
  EXPECT_EQ(*RunSync(pc.WriteTo({}, dst)), 0u);
  auto big = RunSync(pc.WriteTo(Bytes(vlessMaxDatagram + 1), dst));
  ASSERT_FALSE(big);
  EXPECT_NE(big.error().Message().find("8193"), std::string::npos);
  ASSERT_TRUE(RunSync(pc.WriteTo(Bytes{1, 2, 3}, net::AddrPort{*net::ParseIP("1.1.1.1"), 9})));
  Bytes head(5);
  ASSERT_TRUE(RunSync(net::ReadFull(*b, head)));
  EXPECT_EQ(head, (Bytes{0, 3, 1, 2, 3}));

  // Incoming: 3,000 bytes do not fit 1,000 and are dropped whole; then an empty one; then 2.
  Bytes wire{0x0b, 0xb8};
  wire.insert(wire.end(), 3000, 0x77);
  wire.insert(wire.end(), {0, 0, 0, 2, 9, 8});
  ASSERT_TRUE(RunSync(b->Write(wire)));
  Bytes buf(1000);
  auto r1 = RunSync(pc.ReadFrom(buf));
  ASSERT_TRUE(r1) << r1.error().Message();
  EXPECT_EQ(r1->first, 0u);
  EXPECT_EQ(r1->second, dst);
  EXPECT_EQ(pc.Oversized(), 1u);
  auto r3 = RunSync(pc.ReadFrom(buf));
  ASSERT_TRUE(r3);
  EXPECT_EQ(Bytes(buf.begin(), buf.begin() + r3->first), (Bytes{9, 8}));
  // A body cut short by the end of the stream.
  ASSERT_TRUE(RunSync(b->Write(Bytes{0, 9, 1})));
  (void)b->Close();
  auto cut = RunSync(pc.ReadFrom(buf));
  ASSERT_FALSE(cut);
  EXPECT_EQ(cut.error().Message(), "read packet error");
}

TEST(VlessAdapter, UdpToUnresolvableNameFailsBeforeDialing) {
  auto v = *NewVless(option(testing_support::FreePort()));
  auto m = meta("no-such-host.invalid", "", 53);
  m->NetWork = constant::NetWork::UDP;
  auto pc = RunSync(v->ListenPacketContext(Context::Background(), m, {}));
  ASSERT_FALSE(pc);
  EXPECT_EQ(pc.error().Message(), "can't resolve ip");
}

// v2ray's VLESS inbound over TLS (and without it), destination an HTTP server on loopback.
TEST(VlessAdapterInterop, TcpThroughV2ray) {
  testing_support::HttpServer http;
  http.Route("/v", 200, "hello through vless");
  for (bool tls : {true, false}) {
    const std::string security =
        tls ? R"(,"streamSettings":{"security":"tls","tlsSettings":{"certificates":[{"certificateFile":"%CERT%","keyFile":"%KEY%"}]}})"
            : "";
    testing_support::V2ray v2(std::string(R"({"listen":"127.0.0.1","port":%PORT%,"protocol":"vless",)") +
                              R"("settings":{"clients":[{"id":")" + kUUID + R"("}],"decryption":"none"})" + security +
                              "}");
    ASSERT_TRUE(v2.Ready());
    auto o = option(v2.Port());
    o.TLS = tls;
    o.Fingerprint = tls ? v2.Fingerprint() : "";
    auto v = *NewVless(o);
    auto c = RunSync(v->DialContext(Context::Background(), meta("", "127.0.0.1", http.Port()), {}));
    ASSERT_TRUE(c) << c.error().Message();
    EXPECT_EQ((*c)->Chains(), (constant::Chain{"vless"}));
    std::string reply = testing_support::httpGetOver(**c, "127.0.0.1", "/v");
    EXPECT_EQ(reply.rfind("HTTP/1.1 200", 0), 0u) << reply;
    EXPECT_NE(reply.find("hello through vless"), std::string::npos) << reply;
    // A destination by name goes as a name.
    auto named = RunSync(v->DialContext(Context::Background(), meta("localhost", "", http.Port()), {}));
    ASSERT_TRUE(named) << named.error().Message();
    EXPECT_NE(testing_support::httpGetOver(**named, "localhost", "/v").find("hello through vless"), std::string::npos);
  }
}

// v2ray's VLESS inbound behind WebSocket over TLS, and DNS over VLESS UDP in its default
// encoding, XUDP.
TEST(VlessAdapterInterop, WebsocketAndUdpThroughV2ray) {
  testing_support::V2ray v2(std::string(R"({"listen":"127.0.0.1","port":%PORT%,"protocol":"vless",)") +
                            R"("settings":{"clients":[{"id":")" + kUUID + R"("}],"decryption":"none"},)" +
                            R"("streamSettings":{"network":"ws","security":"tls","wsSettings":{"path":"/vl"},)" +
                            R"("tlsSettings":{"certificates":[{"certificateFile":"%CERT%","keyFile":"%KEY%"}]}}})");
  ASSERT_TRUE(v2.Ready());
  testing_support::HttpServer http;
  http.Route("/ws", 200, "vless websocket");
  auto o = option(v2.Port());
  o.TLS = true;
  o.Fingerprint = v2.Fingerprint();
  o.Network = "ws";
  o.WSOpts.Path = "/vl";
  o.UDP = true;
  auto v = *NewVless(o);
  auto c = RunSync(v->DialContext(Context::Background(), meta("", "127.0.0.1", http.Port()), {}));
  ASSERT_TRUE(c) << c.error().Message();
  EXPECT_NE(testing_support::httpGetOver(**c, "127.0.0.1", "/ws").find("vless websocket"), std::string::npos);

  testing_support::Dnsmasq dns({"--address=/a.test/10.1.2.3"});
  ASSERT_TRUE(dns.Ready()) << dns.Log();
  auto pc =
      RunSync(v->ListenPacketContext(Context::Background(), testing_support::UdpMeta("127.0.0.1", dns.Port()), {}));
  ASSERT_TRUE(pc) << pc.error().Message();
  const net::AddrPort to{*net::ParseIP("127.0.0.1"), dns.Port()};
  auto answer = testing_support::Exchange(**pc, testing_support::DNSQuery("a.test", 0x3131), to);
  ASSERT_TRUE(answer) << answer.error().Message();
  EXPECT_EQ(answer->second, to);
  EXPECT_EQ(Bytes(answer->first.end() - 4, answer->first.end()), (Bytes{10, 1, 2, 3}));
}

// v2ray's VLESS inbound behind HTTP/2 over TLS, and behind HTTP camouflage on plain TCP.
TEST(VlessAdapterInterop, Http2AndHttpCamouflageThroughV2ray) {
  testing_support::HttpServer http;
  http.Route("/h", 200, "vless layered");
  struct Case {
    std::string network, stream;
  };
  const Case cases[] = {
      {"h2", R"("streamSettings":{"network":"http","security":"tls","httpSettings":{"path":"/h2","host":["h2.test"]},)"
             R"("tlsSettings":{"certificates":[{"certificateFile":"%CERT%","keyFile":"%KEY%"}]}})"},
      {"http", R"("streamSettings":{"network":"tcp","tcpSettings":{"header":{"type":"http",)"
               R"("request":{"path":["/cam"]},"response":{}}}})"},
  };
  for (const auto& c : cases) {
    testing_support::V2ray v2(std::string(R"({"listen":"127.0.0.1","port":%PORT%,"protocol":"vless",)") +
                              R"("settings":{"clients":[{"id":")" + kUUID + R"("}],"decryption":"none"},)" + c.stream +
                              "}");
    ASSERT_TRUE(v2.Ready());
    auto o = option(v2.Port());
    o.Network = c.network;
    if (c.network == "h2") {
      o.TLS = true;
      o.Fingerprint = v2.Fingerprint();
      o.HTTP2Opts = {.Host = {"h2.test"}, .Path = "/h2"};
    } else {
      o.HTTPOpts = {.Method = "GET", .Path = {"/cam"}, .Headers = {}};
    }
    auto v = *NewVless(o);
    auto conn = RunSync(v->DialContext(Context::Background(), meta("", "127.0.0.1", http.Port()), {}));
    ASSERT_TRUE(conn) << c.network << ": " << conn.error().Message();
    EXPECT_NE(testing_support::httpGetOver(**conn, "127.0.0.1", "/h").find("vless layered"), std::string::npos)
        << c.network;
  }
}

TEST(VlessAdapter, FlowsWithoutTheirLayerFailEveryDial) {
  testing_support::EchoServer echo;
  struct Case {
    std::string flow, network;
    bool tls;
    std::string want;
  };
  const Case cases[] = {
      {"xtls-rprx-direct", "", true, "flow xtls-rprx-direct needs an XTLS layer"},
      {"xtls-rprx-origin", "", false, "flow xtls-rprx-origin needs an XTLS layer"},
      {"xtls-rprx-vision", "", false, "failed to use xtls-rprx-vision, maybe \"security\" is not \"tls\" or \"utls\""},
  };
  for (const auto& c : cases) {
    auto o = option(echo.Port());
    o.Flow = c.flow;
    o.TLS = c.tls;
    o.Network = c.network;
    auto v = *NewVless(o);
    auto r = RunSync(v->DialContext(Context::Background(), meta("", "127.0.0.1", 80), {}));
    ASSERT_FALSE(r) << c.flow;
    EXPECT_NE(r.error().Message().find(c.want), std::string::npos) << r.error().Message();
    EXPECT_EQ(r.error().Message().find(kUUID), std::string::npos);
  }
}

// --- Vision against the in-tree server double over real TLS on loopback.

class VisionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    cert_ = testing_support::MakeCertificate(dir_, "127.0.0.1");
    ASSERT_TRUE(cert_);
  }
  std::shared_ptr<Vless> adapter(uint16_t port) {
    auto o = option(port);
    o.Flow = "xtls-rprx-vision";
    o.TLS = true;
    o.Fingerprint = cert_->Fingerprint();
    return *NewVless(o);
  }
  static std::array<uint8_t, 16> id() { return common::uuid::FromString(kUUID)->bytes; }

  testing_support::TempDir dir_;
  std::optional<testing_support::Certificate> cert_;
};

Bytes pattern(size_t n, size_t seed) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>((i + seed) % 251);
  return b;
}

// A first write that looks like a 517-byte ClientHello.
Bytes fakeClientHello() {
  Bytes b{0x16, 0x03, 0x01, 0x02, 0x00, 0x01};
  b.resize(517, 0x33);
  return b;
}

// Writes each piece and reads back as many bytes in total (the echo server answers).
Bytes echoThrough(net::Conn& c, const std::vector<Bytes>& pieces) {
  return RunSync([](net::Conn& c, std::vector<Bytes> pieces) -> Task<Bytes> {
    size_t total = 0;
    for (const auto& p : pieces) {
      if (!co_await c.Write(p)) co_return Bytes{};
      total += p.size();
    }
    Bytes back(total);
    (void)c.SetReadDeadline(std::chrono::steady_clock::now() + std::chrono::seconds(20));
    if (!co_await net::ReadFull(c, back)) co_return Bytes{};
    co_return back;
  }(c, pieces));
}

TEST_F(VisionTest, FirstFrameCarriesThePaddedClientHello) {
  testing_support::EchoServer echo;
  testing_support::VisionServer server(*cert_, id());
  auto c = RunSync(adapter(server.Port())->DialContext(Context::Background(), meta("", "127.0.0.1", echo.Port()), {}));
  ASSERT_TRUE(c) << c.error().Message();
  const Bytes hello = fakeClientHello();
  EXPECT_EQ(echoThrough(**c, {hello}), hello);
  auto st = server.Stats();
  EXPECT_EQ(st.flow, "xtls-rprx-vision");
  EXPECT_EQ(st.command, 1);
  ASSERT_EQ(st.firstFrame.size(), 5u);
  EXPECT_EQ(st.firstFrame[0], 0x00);
  EXPECT_EQ(st.firstContentLength, 517u);
  const size_t padding = (size_t{st.firstFrame[3]} << 8) | st.firstFrame[4];
  EXPECT_GE(padding, 383u);
  EXPECT_LE(padding, 882u);
  EXPECT_EQ(st.firstContent, hello);
}

TEST_F(VisionTest, PlainFirstDataEndsVisionBothWays) {
  testing_support::HttpServer http;
  http.Route("/plain", 200, "unframed answer");
  testing_support::VisionServer server(*cert_, id());
  auto c = RunSync(adapter(server.Port())->DialContext(Context::Background(), meta("", "127.0.0.1", http.Port()), {}));
  ASSERT_TRUE(c) << c.error().Message();
  std::string reply = testing_support::httpGetOver(**c, "127.0.0.1", "/plain");
  EXPECT_NE(reply.find("unframed answer"), std::string::npos) << reply;
  EXPECT_TRUE(server.Stats().firstFrame.empty()) << "the text followed the request unframed";
}

TEST_F(VisionTest, LongWritesWhileFramingLoseNoByte) {
  // 40,000 bytes with an inner record starting half-way, then 100,000 more: every byte comes
  // back in order whether it left framed, in the frame that ended framing, or unframed.
  testing_support::EchoServer echo;
  testing_support::VisionServer server(*cert_, id());
  auto v = adapter(server.Port());
  Bytes forty = pattern(40000, 1);
  forty[20000] = 0x17, forty[20001] = 0x03, forty[20002] = 0x03;
  const std::vector<Bytes> cases[] = {
      {fakeClientHello(), forty, pattern(100000, 7)},
      {fakeClientHello(), pattern(100000, 3)},  // no record boundary: cut at the frame size
  };
  for (const auto& pieces : cases) {
    auto c = RunSync(v->DialContext(Context::Background(), meta("", "127.0.0.1", echo.Port()), {}));
    ASSERT_TRUE(c) << c.error().Message();
    Bytes all;
    for (const auto& p : pieces) all.insert(all.end(), p.begin(), p.end());
    EXPECT_TRUE(echoThrough(**c, pieces) == all);
  }
  EXPECT_TRUE(server.Stats().clientEnd) << "framing ended at the inner record or after the filtered packets";
}

TEST_F(VisionTest, OuterTLS12IsRefused) {
  testing_support::EchoServer echo;
  testing_support::VisionServer server(*cert_, id(), /*tls12=*/true);
  auto c = RunSync(adapter(server.Port())->DialContext(Context::Background(), meta("", "127.0.0.1", echo.Port()), {}));
  ASSERT_TRUE(c) << c.error().Message();
  auto w = RunSync((*c)->Write(fakeClientHello()));
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().Message(), "XTLS Vision based on TLS 1.3 outer connection");
}

TEST_F(VisionTest, UnknownUserIDInTheServersFirstFrame) {
  testing_support::EchoServer echo;
  testing_support::VisionServer server(*cert_, id(), false, /*badID=*/true);
  auto c = RunSync(adapter(server.Port())->DialContext(Context::Background(), meta("", "127.0.0.1", echo.Port()), {}));
  ASSERT_TRUE(c) << c.error().Message();
  ASSERT_TRUE(RunSync((*c)->Write(fakeClientHello())));
  Bytes buf(4096);
  auto r = RunSync((*c)->Read(buf));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message().rfind("XTLS Vision server responded unknown UUID: ", 0), 0u) << r.error().Message();
}

std::string sha256Hex(const Bytes& b) {
  unsigned char md[SHA256_DIGEST_LENGTH];
  SHA256(b.data(), b.size(), md);
  static constexpr char digits[] = "0123456789abcdef";
  std::string s;
  for (unsigned char c : md) s += {digits[c >> 4], digits[c & 15]};
  return s;
}

// An inner TLS 1.3 download of 50 MB: after the inner handshake both directions leave the
// outer TLS and copy raw, and the body arrives byte-identical.
TEST_F(VisionTest, DirectCopyOfA50MBDownload) {
  constexpr size_t kSize = 50 * 1024 * 1024;
  Bytes file(kSize);
  uint64_t x = 0x9e3779b97f4a7c15ull;
  for (size_t i = 0; i < kSize; ++i) {
    x ^= x << 13, x ^= x >> 7, x ^= x << 17;
    file[i] = static_cast<uint8_t>(x);
  }
  dir_.Write("big.bin", std::string(file.begin(), file.end()));
  auto inner = testing_support::MakeCertificate(dir_, "inner.test");
  ASSERT_TRUE(inner);
  testing_support::TlsServer origin(*inner, dir_.Path());
  ASSERT_TRUE(origin.Ready());
  testing_support::VisionServer server(*cert_, id());

  auto c =
      RunSync(adapter(server.Port())->DialContext(Context::Background(), meta("", "127.0.0.1", origin.Port()), {}));
  ASSERT_TRUE(c) << c.error().Message();
  component::tls::Config cfg;
  cfg.ServerName = "inner.test";
  cfg.InsecureSkipVerify = true;
  auto t = *component::tls::Client(*c, cfg);
  std::string reply = testing_support::httpGetOver(*t, "inner.test", "/big.bin");
  const size_t body = reply.find("\r\n\r\n");
  ASSERT_NE(body, std::string::npos) << reply.substr(0, 200);
  Bytes got(reply.begin() + body + 4, reply.end());
  EXPECT_EQ(got.size(), kSize);
  EXPECT_EQ(sha256Hex(got), sha256Hex(file));
  EXPECT_EQ(t->State().Version, 0x0304);
  auto st = server.Stats();
  EXPECT_TRUE(st.clientDirect);
  EXPECT_TRUE(st.serverDirect);
  EXPECT_GT(st.rawToClient, kSize);
  EXPECT_GT(st.rawFromClient, 0u);
}

// The packet contract for plain VLESS UDP: length-framed datagrams on both ends of a pipe (the
// source is always the session's destination).
const bool linked = testing_support::LinkConnContract();
testing_support::PacketPair vlessPair() {
  auto [x, y, link] = testing_support::SplitPipe();
  const auto dst = *net::ParseAddrPort("192.0.2.1:53");
  return {std::make_shared<vlessPacketConn>(x, dst), std::make_shared<vlessPacketConn>(y, dst), dst, dst, link};
}
// With the packet-address encoding over it, as a session to the packet-address host runs: each
// datagram carries its own address inside one length-framed datagram.
testing_support::PacketPair vlessPacketAddrPair() {
  auto [x, y, link] = testing_support::SplitPipe();
  const auto dst = *net::ParseAddrPort("192.0.2.1:53");
  auto end = [&](net::ConnPtr c) {
    auto plain = std::make_shared<vlessPacketConn>(c, dst);
    return std::make_shared<threadSafePacketConn>(
        transport::vmess::NewPacketAddrConn(std::make_shared<datagramStream>(std::move(plain), std::move(c))));
  };
  return {end(x), end(y), dst, dst, link};
}
using testing_support::PacketConnContract;
INSTANTIATE_TEST_SUITE_P(Vless, PacketConnContract,
                         ::testing::Values(testing_support::PacketCase{"Vless", vlessPair},
                                           testing_support::PacketCase{"VlessPacketAddr", vlessPacketAddrPair}),
                         testing_support::PacketCaseName);

}  // namespace
}  // namespace core::adapter::outbound
