// The VMess adapter against v2ray 4.34 (a vmess inbound to a freedom outbound on loopback).
#include "core/adapter/outbound/vmess.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
#include <thread>
#include <functional>
#include <string>
#include <vector>

#include "core/common/base64/base64.hpp"
#include "core/common/format/format.hpp"
#include "core/common/net/pipe.hpp"
#include "core/common/task/runtime.hpp"
#include "core/transport/vmess/client.hpp"
#include "testing/conn_contract.hpp"
#include "testing/dnsmasq.hpp"
#include "testing/echo_server.hpp"
#include "testing/h2_server.hpp"
#include "testing/packet_session_conn.hpp"
#include "testing/protocol_servers.hpp"
#include "testing/proxy_peers.hpp"
#include "testing/v2ray.hpp"
#include "testing/websocket_server.hpp"

namespace core::adapter::outbound {
namespace {

using namespace std::chrono_literals;
using common::task::RunSync;
using testing_support::kVmessTestUUID;
using testing_support::meta;
using testing_support::roundTrip;
using Bytes = std::vector<uint8_t>;

// The name "vm" is what the cipher test later expects in the connection's chain, so the two change
// together.
VmessOption option(uint16_t port, std::string cipher, int alterId = 0) {
  VmessOption o;
  o.Name = "vm";
  o.Server = "127.0.0.1";
  o.Port = port;
  o.UUID = kVmessTestUUID;
  o.AlterID = alterId;
  o.Cipher = std::move(cipher);
  o.UDP = true;
  return o;
}

// Both inbounds know the same user and differ only in alterId, 0 on the first port and 1 on the
// second, so a test picks the header form by picking the port. The arguments must follow the order
// of the placeholders: port, id, port, id.
std::string serverConfig(uint16_t aead, uint16_t legacy) {
  return Sprintf(R"({"log": {"loglevel": "warning"},
 "inbounds": [
  {"listen": "127.0.0.1", "port": %d, "protocol": "vmess", "settings": {"clients": [{"id": "%s", "alterId": 0}]}},
  {"listen": "127.0.0.1", "port": %d, "protocol": "vmess", "settings": {"clients": [{"id": "%s", "alterId": 1}]}}],
 "outbounds": [{"protocol": "freedom"}]})",
                 aead, kVmessTestUUID, legacy, kVmessTestUUID);
}

constant::MetadataPtr udpMeta(const std::string& host, const std::string& ip, uint16_t port) {
  auto m = meta(host, ip, port);
  m->NetWork = constant::NetWork::UDP;
  return m;
}

// One DNS question through pc to dns; the answer's last four bytes (the A record), or the error.
std::string askA(constant::PacketConn& pc, net::AddrPort dns) {
  // The lambda captures nothing: a coroutine keeps its parameters in its own frame, while captures
  // would live in the temporary lambda object. The reference to pc stays valid because RunSync
  // returns only when the task has ended.
  return RunSync([](constant::PacketConn& pc, net::AddrPort dns) -> Task<std::string> {
    auto q = testing_support::DNSQuery("a.test");
    if (auto w = co_await pc.WriteTo(q, dns); !w) co_return "write: " + w.error().Message();
    Bytes buf(2048);
    // Bounds the read, since a lost datagram would otherwise leave the test waiting forever.
    auto [ctx, cancel] = Context::WithTimeout(Context::Background(), 10s);
    auto r = co_await common::task::WithContext(ctx, pc.ReadFrom(buf));
    cancel();
    if (!r) co_return "read: " + r.error().Message();
    // The sender reported by ReadFrom has to be the server that was asked, which checks the
    // address handling of the encoding as well as the payload.
    if (r->second != dns) co_return "from " + r->second.String();
    if (r->first < 4) co_return "short answer";
    co_return Sprintf("%d.%d.%d.%d", buf[r->first - 4], buf[r->first - 3], buf[r->first - 2], buf[r->first - 1]);
  }(pc, dns));
}

class VmessAdapterInterop : public ::testing::Test {
 protected:
  uint16_t aeadPort = testing_support::FreePort(), legacyPort = testing_support::FreePort();
  testing_support::EchoServer echo;
  // Must stay below the ports: members are initialised in declaration order, and this initialiser
  // reads both of them.
  testing_support::V2Ray peer{serverConfig(aeadPort, legacyPort), {aeadPort, legacyPort}};
};

TEST_F(VmessAdapterInterop, TCPForEachCipherAndBothHeaders) {
  ASSERT_TRUE(peer.Ready()) << peer.Log();
  struct Case {
    std::string cipher;
    int alterId;
  };
  // The upper-case entry checks that cipher names match regardless of case. The pairs with alterId
  // 1 go to the legacy port, the others to the AEAD one.
  const Case cases[] = {{"aes-128-gcm", 0}, {"AES-128-GCM", 0}, {"chacha20-poly1305", 0}, {"none", 0},
                        {"auto", 0},        {"zero", 0},        {"aes-128-gcm", 1},       {"auto", 1}};
  for (const auto& c : cases) {
    auto v = NewVmess(option(c.alterId ? legacyPort : aeadPort, c.cipher, c.alterId));
    ASSERT_TRUE(v) << c.cipher;
    // One destination is given as an address and one only as a name, so both forms of the
    // request's address are covered.
    for (auto m : {meta("", "127.0.0.1", echo.Port()), meta("localhost", "", echo.Port())}) {
      auto conn = RunSync((*v)->DialContext(Context::Background(), m, {}));
      ASSERT_TRUE(conn) << c.cipher << ": " << conn.error().Message();
      EXPECT_EQ((*conn)->Chains(), (constant::Chain{"vm"}));
      EXPECT_EQ(roundTrip(**conn, "via vmess " + c.cipher), "via vmess " + c.cipher) << c.cipher << " " << c.alterId;
    }
  }
}

// The front is started on the plain inbound's port and the adapter is given the front's port, so
// the data gets through only if TLS is spoken first.
TEST_F(VmessAdapterInterop, TLSInFrontWithAPinnedCertificate) {
  ASSERT_TRUE(peer.Ready()) << peer.Log();
  testing_support::TlsFront front(aeadPort);
  ASSERT_TRUE(front.Ready());
  auto o = option(front.Port(), "aes-128-gcm");
  o.TLS = true;
  o.Fingerprint = front.Fingerprint();
  auto v = NewVmess(o);
  ASSERT_TRUE(v) << v.error().Message();
  auto conn = RunSync((*v)->DialContext(Context::Background(), meta("", "127.0.0.1", echo.Port()), {}));
  ASSERT_TRUE(conn) << conn.error().Message();
  EXPECT_EQ(roundTrip(**conn, "through tls"), "through tls");
  // The wrong pin is refused before any VMess byte is sent.
  o.Fingerprint = std::string(95, 'A');
  // Puts a colon at indexes 2, 5, up to 92, which leaves 32 pairs "AA" and 31 colons, 32 * 2 + 31
  // = 95 characters. The pin is therefore well formed, NewVmess accepts it, and the failure comes
  // from the dial.
  for (size_t i = 2; i < o.Fingerprint.size(); i += 3) o.Fingerprint[i] = ':';
  auto bad = RunSync((*NewVmess(o))->DialContext(Context::Background(), meta("", "127.0.0.1", echo.Port()), {}));
  EXPECT_FALSE(bad);
}

TEST_F(VmessAdapterInterop, UDPToDnsmasqPlainAndXUDP) {
  ASSERT_TRUE(peer.Ready()) << peer.Log();
  testing_support::Dnsmasq dns({"--address=/a.test/10.1.2.3"});
  ASSERT_TRUE(dns.Ready());
  auto server = *net::ParseAddrPort(dns.Server());
  // The same question goes through both encodings; only the XUDP switch differs between the runs.
  for (bool xudp : {false, true}) {
    auto o = option(aeadPort, "aes-128-gcm");
    o.XUDP = xudp;
    auto v = *NewVmess(o);
    EXPECT_EQ(v->SupportXUDP(), xudp);
    auto pc = RunSync(v->ListenPacketContext(Context::Background(), udpMeta("", "127.0.0.1", dns.Port()), {}));
    ASSERT_TRUE(pc) << pc.error().Message();
    // In the plain run the address asked must equal the destination in the metadata, because a
    // plain VMess packet connection refuses to write to any other.
    EXPECT_EQ(askA(**pc, server), "10.1.2.3") << "xudp " << xudp;
    (void)(*pc)->Close();
  }
}

// v2ray's VMess inbound behind each stream transport it has (4.34 has no gRPC inbound).
TEST(VmessTransportInterop, EveryStreamTransportOfV2Ray) {
  testing_support::EchoServer echo;
  // Sprintf reduces %%PORT%% to %PORT%, which is left for the V2ray helper to fill in; only the
  // user id is inserted here. The text has no outer braces, as they are added with the stream
  // settings below.
  const std::string user = Sprintf(
      R"("listen": "127.0.0.1", "port": %%PORT%%, "protocol": "vmess", "settings": {"clients": [{"id": "%s", "alterId": 0}]})",
      kVmessTestUUID);
  // Not passed through Sprintf, so its placeholders carry single percent signs.
  const std::string tls =
      R"("security": "tls", "tlsSettings": {"certificates": [{"certificateFile": "%CERT%", "keyFile": "%KEY%"}]})";
  // stream configures the server and set makes the matching change on the client, so a path
  // changed in one has to change in the other.
  struct Case {
    std::string name, stream;
    std::function<void(VmessOption&)> set;
  };
  const Case cases[] = {
      {"ws", R"("network": "ws", "wsSettings": {"path": "/ws"})",
       [](VmessOption& o) {
         o.Network = "ws";
         o.WSOpts.Path = "/ws";
       }},
      {"ws over tls with a Host header", R"("network": "ws", "wsSettings": {"path": "/ws"}, )" + tls,
       [](VmessOption& o) {
         o.Network = "ws";
         o.TLS = true;
         o.SkipCertVerify = true;
         o.WSOpts.Path = "/ws";
         o.WSOpts.Headers = {{"host", "front.example"}};
       }},
      {"h2", R"("network": "h2", "httpSettings": {"path": "/h2", "host": ["www.example.com"]}, )" + tls,
       [](VmessOption& o) {
         o.Network = "h2";
         // TLS is not set here although the server demands it: NewVmess turns it on for "h2".
         o.SkipCertVerify = true;
         o.HTTP2Opts.Path = "/h2";
       }},
      {"http camouflage",
       R"("network": "tcp", "tcpSettings": {"header": {"type": "http", "request": {"path": ["/cam"]}}})",
       [](VmessOption& o) {
         // The two sides name this transport differently: "http" for the adapter is "tcp" with an
         // "http" header for v2ray.
         o.Network = "http";
         o.HTTPOpts.Path = {"/cam"};
       }},
  };
  for (const auto& c : cases) {
    // Joins the pieces into one inbound object: the opening brace, the user part, then
    // "streamSettings" with the case's text inside its own braces.
    testing_support::V2ray peer("{" + user + R"(, "streamSettings": {)" + c.stream + "}}");
    ASSERT_TRUE(peer.Ready()) << c.name;
    auto o = option(peer.Port(), "aes-128-gcm");
    c.set(o);
    auto v = NewVmess(o);
    ASSERT_TRUE(v) << c.name << ": " << v.error().Message();
    // The second round dials again from the same adapter, so state left behind by the first
    // connection would show up.
    for (int i = 0; i < 2; ++i) {
      auto conn = RunSync((*v)->DialContext(Context::Background(), meta("", "127.0.0.1", echo.Port()), {}));
      ASSERT_TRUE(conn) << c.name << ": " << conn.error().Message();
      std::string big(50000, 'w');
      // Compared inside EXPECT_TRUE so that a mismatch does not print two strings of 50000
      // characters.
      EXPECT_TRUE(roundTrip(**conn, big) == big) << c.name;
      (void)(*conn)->Close();
    }
  }
}

// With WebSocket early data the request header rides in the upgrade request (v2ray 4.34's
// server has no early data, so the in-tree WebSocket server stands in).
TEST(VmessAdapter, EarlyDataCarriesTheRequestHeader) {
  testing_support::WebsocketServer ws;
  auto o = option(ws.Port(), "aes-128-gcm");
  o.Network = "ws";
  // The ed parameter asks for up to 2048 bytes of early data and is taken off the path, which is
  // why the server sees only "/ws" below.
  o.WSOpts.Path = "/ws?ed=2048";
  auto v = *NewVmess(o);
  auto conn = RunSync(v->DialContext(Context::Background(), meta("", "127.0.0.1", 80), {}));
  ASSERT_TRUE(conn) << conn.error().Message();
  EXPECT_TRUE(ws.Requests().empty());  // nothing is sent before the first write
  ASSERT_TRUE(RunSync((*conn)->Write(Bytes{'G', 'E', 'T'})));
  auto reqs = ws.Requests();
  // The server records the request on its own time, so the test polls for it, 500 times 10 ms,
  // that is 5 s at most.
  for (int i = 0; i < 500 && reqs.empty(); ++i) {
    std::this_thread::sleep_for(10ms);
    reqs = ws.Requests();
  }
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].Target, "/ws");
  // Early data travels as unpadded URL-safe base64 in the Sec-WebSocket-Protocol header of the
  // upgrade request.
  auto early = common::base64::Decode(reqs[0].Headers["sec-websocket-protocol"], common::base64::RawURLEncoding);
  ASSERT_TRUE(early);
  // An AEAD request header (58 bytes and the command) and the first chunk.
  ASSERT_GT(early->size(), 58u + 41);
  // Opens the auth ID with the key derived from the user id. It holds the client's clock, so a
  // time close to now shows that the header was made by this dial and for this user.
  auto cmdKey = transport::vmess::CmdKey(*transport::vmess::ParseUserID(kVmessTestUUID));
  auto ts = transport::vmess::OpenAuthID(
      cmdKey, std::span<const uint8_t, 16>(reinterpret_cast<const uint8_t*>(early->data()), 16));
  ASSERT_TRUE(ts);
  EXPECT_LE(std::abs(*ts - static_cast<int64_t>(std::time(nullptr))), 5);
}

// gRPC (which v2ray 4.34 lacks): the tunnel on the proxy's shared transport reaches an HTTP/2
// server under the service's path, pinned by fingerprint, with the VMess request inside.
TEST(VmessAdapter, GrpcTunnelOnTheSharedTransport) {
  // Declared before the server, so the directory with the certificate and key files is destroyed
  // after it.
  testing_support::TempDir dir;
  auto cert = testing_support::MakeSelfSigned(dir);
  testing_support::H2EchoServer server{{.Tls = true, .CertFile = cert.cert, .KeyFile = cert.key}};
  auto o = option(server.Port(), "aes-128-gcm");
  o.Network = "grpc";
  o.GrpcOpts.GrpcServiceName = "vm.Svc";
  o.Fingerprint = cert.fingerprint;
  auto v = NewVmess(o);
  ASSERT_TRUE(v) << v.error().Message();
  // The test did not ask for TLS; "grpc" alone turned it on.
  EXPECT_TRUE((*v)->Option().TLS);
  auto conn = RunSync((*v)->DialContext(Context::Background(), meta("", "127.0.0.1", 80), {}));
  ASSERT_TRUE(conn) << conn.error().Message();
  ASSERT_TRUE(RunSync((*conn)->Write(Bytes{'h', 'i'})));
  // The echo server sends our own request back: it arrives whole through the gRPC framing and
  // is refused as a response, as any forged answer would be.
  auto r = RunSync([](constant::Conn& c) -> Task<Result<size_t>> {
    Bytes buf(64);
    co_return co_await c.Read(buf);
  }(**conn));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), transport::vmess::ErrResponseAuth) << r.error().Message();
  auto reqs = server.Requests();
  ASSERT_FALSE(reqs.empty());
  // The path is built from the service name, "/" + "vm.Svc" + "/Tun".
  EXPECT_EQ(reqs[0].at(":path"), "/vm.Svc/Tun");
}

TEST(VmessAdapter, OptionRules) {
  // Port 1 is only a filler in these cases: they build adapters and dial nothing.
  auto o = option(1, "aes-128-gcm");
  // Both settings are given on purpose, to show that the packet encoding wins over the separate
  // switch.
  o.PacketEncoding = "xudp";
  o.PacketAddr = true;
  auto v = *NewVmess(o);
  EXPECT_TRUE(v->Option().XUDP);
  EXPECT_FALSE(v->Option().PacketAddr);
  o = option(1, "aes-128-gcm");
  o.PacketEncoding = "packetaddr";
  EXPECT_TRUE((*NewVmess(o))->Option().PacketAddr);
  o = option(1, "aes-128-gcm");
  o.Network = "h2";
  EXPECT_TRUE((*NewVmess(o))->Option().TLS);
  // The cipher is checked at construction, so a bad entry fails before any connection is tried.
  EXPECT_EQ(NewVmess(option(1, "rc4")).error().Message(), "unknown security type: rc4");
  auto noUser = option(1, "auto");
  noUser.UUID = "";
  EXPECT_FALSE(NewVmess(noUser));
  // A user id that is not a UUID is accepted (it becomes a name-based one) and never echoed.
  auto named = option(1, "bogus");
  // The id itself is accepted, so the unknown cipher "bogus" is what makes NewVmess fail and
  // yields an error text to search.
  named.UUID = "secret-user-text";
  auto err = NewVmess(named);
  ASSERT_FALSE(err);
  EXPECT_EQ(err.error().Message().find("secret-user-text"), std::string::npos);
}

TEST(VmessAdapter, UnresolvableUDPHostFailsBeforeDialing) {
  // No server is started on this port, so a dial would end in a connection error. Getting "can't
  // resolve ip" instead shows that the name is resolved first; names under .invalid are reserved
  // and do not resolve.
  auto v = *NewVmess(option(testing_support::FreePort(), "aes-128-gcm"));
  auto pc = RunSync(v->ListenPacketContext(Context::Background(), udpMeta("no-such-host.invalid", "", 53), {}));
  ASSERT_FALSE(pc);
  EXPECT_EQ(pc.error().Message(), "can't resolve ip");
}

TEST(VmessAdapter, PlainUDPRefusesOtherDestinations) {
  auto [a, b] = net::Pipe();
  vmessPacketConn pc(a, *net::ParseAddrPort("10.0.0.1:53"));
  // Only the port differs, 54 against 53, so the whole address and port pair has to match, not
  // just the IP.
  auto w = RunSync(pc.WriteTo(Bytes{1}, *net::ParseAddrPort("10.0.0.1:54")));
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().Message(), "udp packet dropped due to mismatched remote address");
  // The refused write leaves the connection usable: the same object still accepts a datagram for
  // its own destination.
  EXPECT_TRUE(RunSync(pc.WriteTo(Bytes{1}, *net::ParseAddrPort("10.0.0.1:53"))));
}

// The packet contract for plain VMess UDP: the client's packet connection over the UDP
// request's body, against the core's VMess server over a pipe, whose packet session is seen
// as a packet connection.
const bool linked = testing_support::LinkConnContract();
testing_support::PacketPair vmessUdpPair() {
  namespace vm = transport::vmess;
  auto [near, far, link] = testing_support::SplitPipe();
  // The server hands its sessions to this catcher, from which the UDP session is picked up below.
  auto catcher = std::make_shared<testing_support::SessionCatcher>();
  auto server = std::make_shared<vm::Server>(catcher, vm::ServerOptions{});
  EXPECT_TRUE(server->UpdateUsers({"u"}, {kVmessTestUUID}, {0}));
  EXPECT_TRUE(server->Start());
  // Has to run in the background: the server waits for a request that this function only sends
  // further down. The task gets its own references to the server and the stream, so both outlive
  // this function.
  common::task::Spawn([](std::shared_ptr<vm::Server> s, net::ConnPtr c) -> common::task::Task<void> {
    (void)co_await s->HandleConn(common::task::Context::Background(), c, c->RemoteAddr());
    (void)s->Close();
  }(server, far));
  // Uses the id that was registered with the server above; with another one the request would not
  // be accepted.
  auto client = *vm::Client::New({.UserID = kVmessTestUUID, .Security = "aes-128-gcm"});
  const auto dst = *net::ParseAddrPort("192.0.2.1:53");
  // The destination goes into the request header in SOCKS address form and stays fixed for the
  // life of the stream.
  auto body = RunSync(client->DialConn(near, vm::CommandUDP, transport::socks5::ParseAddrToSocksAddr(dst), false));
  EXPECT_TRUE(body) << body.error().Message();
  auto pc = std::make_shared<vmessPacketConn>(*body, dst);
  // The request goes with the first datagram; the server's session starts with it.
  EXPECT_TRUE(RunSync(pc->WriteTo(Bytes{'o', 'p', 'e', 'n'}, dst)));
  auto peer = std::make_shared<testing_support::SessionPacketConn>(catcher->Next());
  Bytes buf(64);
  // Takes the opening datagram off the session, so that the contract tests start with nothing
  // queued. Its length of 4 is that of "open".
  auto first = RunSync(peer->ReadFrom(buf));
  EXPECT_TRUE(first && first->first == 4);
  // Both sides use dst as their address, since plain VMess UDP knows a single remote address.
  return {pc, peer, dst, dst, link};
}
using testing_support::PacketConnContract;
INSTANTIATE_TEST_SUITE_P(Vmess, PacketConnContract,
                         ::testing::Values(testing_support::PacketCase{"VmessUdp", vmessUdpPair}),
                         testing_support::PacketCaseName);

}  // namespace
}  // namespace core::adapter::outbound
