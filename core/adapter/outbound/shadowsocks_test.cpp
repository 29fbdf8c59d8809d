// The Shadowsocks adapter against ss-server (shadowsocks-libev) on loopback.
#include "core/adapter/outbound/shadowsocks.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "core/common/net/tcp.hpp"
#include "core/common/task/runtime.hpp"
#include "testing/conn_pair.hpp"
#include "testing/echo_server.hpp"
#include "testing/http_server.hpp"
#include "testing/shadowsocks_libev.hpp"
#include "testing/shadowtls_server.hpp"
#include "testing/proxy_peers.hpp"
#include "testing/testing.hpp"
#include "testing/udp_echo.hpp"
#include "testing/websocket_server.hpp"

namespace core::adapter::outbound {
namespace {

using namespace std::chrono_literals;
using common::task::RunSync;
using testing_support::EchoServer;
using testing_support::meta;
using testing_support::roundTrip;
using Bytes = std::vector<uint8_t>;
using testing_support::SsServer;
using testing_support::UdpEcho;

// Base entry for the tests: a loopback server with UDP on, no plugin and no UDP over TCP. Tests
// change single fields of the result to reach the case they want.
ShadowSocksOption option(uint16_t port, const std::string& cipher, const std::string& password) {
  ShadowSocksOption o;
  o.Name = "ss";
  o.Server = "127.0.0.1";
  o.Port = port;
  o.Cipher = cipher;
  o.Password = password;
  o.UDP = true;
  return o;
}

// Interop check of stream ciphers and AEAD ciphers: for each method a fresh ss-server is started,
// and one echo server behind it sends the bytes back. A mismatch in key derivation, nonce handling
// or chunk framing would break the round trip.
TEST(ShadowSocksInterop, TCPThroughSsServerForEveryMethodItHas) {
  ASSERT_TRUE(testing_support::RequireProgram("ss-server", "shadowsocks-libev"));
  EchoServer echo;
  for (std::string method :
       {"aes-128-gcm", "aes-192-gcm", "aes-256-gcm", "chacha20-ietf-poly1305", "xchacha20-ietf-poly1305", "aes-128-cfb",
        "aes-256-cfb", "aes-128-ctr", "aes-256-ctr", "chacha20", "chacha20-ietf", "rc4-md5"}) {
    // The password holds a space and a sign, so it also has to reach the server program unaltered
    // for the keys to agree.
    SsServer server(method, "p@ss word");
    ASSERT_TRUE(server.Ready()) << method;
    auto ss = NewShadowSocks(option(server.Port(), method, "p@ss word"));
    ASSERT_TRUE(ss) << method;
    auto c = RunSync((*ss)->DialContext(Context::Background(), meta("", "127.0.0.1", echo.Port()), {}));
    ASSERT_TRUE(c) << method << ": " << c.error().Message();
    // Large enough for several chunks each way.
    std::string text(70000, 'x');
    // A repeating alphabet rather than one letter makes lost or reordered chunks visible: index 25
    // gives 'z' and index 26 gives 'a' again, so a shift shows up unless it is a multiple of 26.
    for (size_t i = 0; i < text.size(); ++i) text[i] = static_cast<char>('a' + i % 26);
    EXPECT_EQ(roundTrip(**c, text), text) << method;
    (void)(*c)->Close();
  }
}

// Sends datagrams through ss-server to a UDP echo and checks both the payload and the address
// reported for the reply. Two AEAD ciphers and one stream cipher cover the two packet layouts.
TEST(ShadowSocksInterop, UDPThroughSsServer) {
  ASSERT_TRUE(testing_support::RequireProgram("ss-server", "shadowsocks-libev"));
  UdpEcho echo;
  for (std::string method : {"aes-128-gcm", "chacha20-ietf-poly1305", "aes-256-cfb"}) {
    SsServer server(method, "secret");
    ASSERT_TRUE(server.Ready());
    auto ss = NewShadowSocks(option(server.Port(), method, "secret"));
    ASSERT_TRUE(ss);
    auto m = meta("", "127.0.0.1", echo.Port());
    // The target is marked as UDP by hand, as the test sets only address and port through the
    // helper.
    m->NetWork = constant::NetWork::UDP;
    auto pc = RunSync((*ss)->ListenPacketContext(Context::Background(), m, {}));
    ASSERT_TRUE(pc) << pc.error().Message();
    common::net::AddrPort to{common::net::IPv4::loopback(), echo.Port()};
    // The connection and target are parameters, not captures, because a coroutine copies its
    // parameters into its own frame while captures stay in the lambda object.
    auto r = RunSync(
        [](PacketConnPtr pc, common::net::AddrPort to) -> Task<Result<std::pair<std::string, common::net::AddrPort>>> {
          Bytes buf(2048);
          // UDP gives no delivery guarantee, so the ping is sent again on each attempt. With a one
          // second read deadline per attempt, a dead path fails after about five seconds instead
          // of hanging the test.
          for (int attempt = 0; attempt < 5; ++attempt) {
            Bytes msg{'p', 'i', 'n', 'g'};
            (void)co_await pc->WriteTo(msg, to);
            (void)pc->SetReadDeadline(std::chrono::steady_clock::now() + 1s);
            auto got = co_await pc->ReadFrom(buf);
            // The reader returns the length and the sender; only the first part of the 2048-byte
            // buffer is turned into text, since the rest was not written by this datagram.
            if (got) co_return std::pair{std::string(buf.begin(), buf.begin() + got->first), got->second};
          }
          co_return Fail("no answer");
        }(*pc, to));
    ASSERT_TRUE(r) << method << ": " << r.error().Message();
    EXPECT_EQ(r->first, "ping");
    // The reply must name the echo server, not ss-server: the address comes from inside the
    // decrypted packet rather than from the socket.
    EXPECT_EQ(r->second, to);
    (void)(*pc)->Close();
  }
}

// An HTTP GET through the adapter to a local origin; the whole reply.
std::string getThrough(ShadowSocks& ss, uint16_t origin) {
  // A failed dial is returned as text with the prefix "dial: ", so a test can compare the error
  // with the same string check that it uses for a page. The ShadowTLS version 3 test depends on
  // this prefix.
  auto c = RunSync(ss.DialContext(Context::Background(), meta("", "127.0.0.1", origin), {}));
  if (!c) return "dial: " + c.error().Message();
  std::string reply = testing_support::httpGetOver(**c, "127.0.0.1", "/page");
  (void)(*c)->Close();
  return reply;
}

// Runs the http and tls disguises against the real obfs-server placed in front of ss-server. The
// options on both sides must name the same mode, which is why the loop variable feeds both.
TEST(ShadowSocksInterop, SimpleObfsInFrontOfSsServer) {
  ASSERT_TRUE(testing_support::RequireProgram("ss-server", "shadowsocks-libev"));
  ASSERT_TRUE(testing_support::RequireProgram("obfs-server", "simple-obfs"));
  testing_support::HttpServer origin;
  // Large enough that the reply spans several records of the disguise.
  std::string body(50000, 'b');
  for (size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>('a' + i % 23);
  origin.Route("/page", 200, body);
  for (std::string mode : {"http", "tls"}) {
    // The last two arguments start the plugin program with its options, so server.Port() then
    // leads to the disguised listener.
    SsServer server("chacha20-ietf-poly1305", "obfs-pw", "obfs-server", "obfs=" + mode);
    ASSERT_TRUE(server.Ready()) << mode;
    auto o = option(server.Port(), "chacha20-ietf-poly1305", "obfs-pw");
    o.Plugin = "obfs";
    // The host is only the name shown in the disguise; the connection itself still goes to
    // 127.0.0.1.
    o.PluginOpts = {{"mode", mode}, {"host", "cdn.example"}};
    auto ss = NewShadowSocks(o);
    ASSERT_TRUE(ss) << ss.error().Message();
    // Two connections: each one runs its own disguise handshake.
    for (int i = 0; i < 2; ++i) {
      const std::string reply = getThrough(**ss, origin.Port());
      EXPECT_EQ(reply.rfind("HTTP/1.", 0), 0u) << mode << ": " << reply.substr(0, 80);
      // Searching for the blank line followed by the whole body proves that all 50000 bytes
      // arrived in order, with nothing between the header and the page.
      EXPECT_NE(reply.find("\r\n\r\n" + body), std::string::npos) << mode;
    }
  }
}

// Checks the WebSocket disguise in two set-ups: with mux against the plugin's own server, plain
// and under TLS, and without mux through a simple WebSocket tunnel.
TEST(ShadowSocksInterop, V2rayPluginWebsocketInFrontOfSsServer) {
  ASSERT_TRUE(testing_support::RequireProgram("ss-server", "shadowsocks-libev"));
  ASSERT_TRUE(testing_support::RequireProgram("ss-v2ray-plugin", "shadowsocks-v2ray-plugin"));
  testing_support::TempDir dir;
  const auto cert = testing_support::MakeSelfSigned(dir);
  testing_support::HttpServer origin;
  std::string body(70000, 'v');
  for (size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>('a' + i % 19);
  origin.Route("/page", 200, body);
  for (bool tls : {false, true}) {
    // The path has to equal the one in the client options below. With TLS the server also gets the
    // self-signed certificate and its key.
    const std::string serverOpts =
        tls ? "server;tls;host=127.0.0.1;path=/ws;cert=" + cert.cert + ";key=" + cert.key : "server;path=/ws";
    SsServer server("aes-128-gcm", "ws-pw", "ss-v2ray-plugin", serverOpts);
    ASSERT_TRUE(server.Ready()) << tls;
    // The plugin's server mode always reads mux.cool; the plain WebSocket form is tested
    // against a v2ray WebSocket inbound below.
    for (bool mux : {true}) {
      auto o = option(server.Port(), "aes-128-gcm", "ws-pw");
      o.Plugin = "v2ray-plugin";
      o.PluginOpts = {{"mode", "websocket"}, {"host", "127.0.0.1"}, {"path", "/ws"}, {"mux", mux}};
      // The certificate is self-signed, so the client pins its fingerprint instead of relying on a
      // known authority. Verification is not skipped here.
      if (tls) {
        o.PluginOpts.Set("tls", true);
        o.PluginOpts.Set("fingerprint", cert.fingerprint);
      }
      auto ss = NewShadowSocks(o);
      ASSERT_TRUE(ss) << ss.error().Message();
      const std::string reply = getThrough(**ss, origin.Port());
      EXPECT_EQ(reply.rfind("HTTP/1.", 0), 0u) << "tls " << tls << " mux " << mux << ": " << reply.substr(0, 120);
      EXPECT_NE(reply.find(" 200 "), std::string::npos);
      EXPECT_NE(reply.find("\r\n\r\n" + body), std::string::npos) << "tls " << tls << " mux " << mux;
    }
  }
  // Without mux the stream rides the WebSocket as it is, which the plugin's server mode does not
  // read: a plain WebSocket tunnel stands in front of ss-server instead.
  SsServer plain("aes-128-gcm", "ws-pw");
  ASSERT_TRUE(plain.Ready());
  testing_support::WebsocketServer tunnel;
  tunnel.ForwardTo(plain.Port());
  // The client dials the tunnel's port but keeps the cipher and password of the ss-server behind
  // it, since the tunnel only forwards bytes.
  auto o = option(tunnel.Port(), "aes-128-gcm", "ws-pw");
  o.Plugin = "v2ray-plugin";
  o.PluginOpts = {{"mode", "websocket"}, {"host", "cdn.example"}, {"path", "/ws"}, {"mux", false}};
  auto ss = NewShadowSocks(o);
  ASSERT_TRUE(ss) << ss.error().Message();
  // Without mux each dial needs a WebSocket of its own, so two fetches must leave exactly two
  // upgrade requests in the tunnel's log.
  for (int i = 0; i < 2; ++i) {
    const std::string reply = getThrough(**ss, origin.Port());
    EXPECT_EQ(reply.rfind("HTTP/1.", 0), 0u) << "no mux: " << reply.substr(0, 120);
    EXPECT_NE(reply.find("\r\n\r\n" + body), std::string::npos) << "no mux";
  }
  const auto requests = tunnel.Requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].Target, "/ws");
  // The configured host appears in the Host header although the dial went to loopback, and the
  // path above is sent as given.
  EXPECT_EQ(requests[0].Headers.at("host"), "cdn.example");
}

// ShadowTLS through the in-tree server double: the handshake is borrowed from openssl
// s_server, the data goes to ss-server.
TEST(ShadowSocksInterop, ShadowTLSBorrowingAnOpensslHandshake) {
  // Covers versions 1 and 2 with a TLS 1.2 and a TLS 1.3 handshake, one wrong password, and option
  // errors. Three peers take part: openssl supplies the handshake, the relay decides when to
  // switch, and ss-server receives the data.
  ASSERT_TRUE(testing_support::RequireProgram("ss-server", "shadowsocks-libev"));
  ASSERT_TRUE(testing_support::RequireProgram("openssl", "openssl"));
  testing_support::TempDir dir;
  const auto cert = testing_support::MakeSelfSigned(dir);
  testing_support::HttpServer origin;
  std::string body(30000, 't');
  origin.Route("/page", 200, body);
  SsServer data("aes-256-gcm", "stls-pw");
  ASSERT_TRUE(data.Ready());
  // One row per combination. The relay's password stays "shadow" for all rows, so the password
  // column is the client's alone; version 1 works with an empty one.
  struct Case {
    int version;
    std::string tls;  // what the camouflage server speaks
    std::string password;
    bool works;
  } cases[] = {
      {2, "-tls1_3", "shadow", true},
      {2, "-tls1_2", "shadow", true},
      {1, "-tls1_2", "", true},
      // A server offering both: version 1 holds its client at TLS 1.2, which the relay can follow.
      {1, "-no_ssl3", "", true},
      {2, "-tls1_3", "wrong", false},  // the double never switches: the camouflage server answers
  };
  for (const auto& c : cases) {
    const uint16_t xPort = testing_support::FreePort();
    // Session tickets are turned off with a count of 0, so a TLS 1.3 server sends no extra records
    // after the handshake that could mix with the data.
    testing_support::Peer x({"openssl", "s_server", "-accept", std::to_string(xPort), "-cert", cert.cert, "-key",
                             cert.key, c.tls, "-num_tickets", "0", "-WWW", "-quiet"});
    // The openssl process needs time to start listening; without the wait the relay could connect
    // too early and the case would fail at random.
    ASSERT_TRUE(testing_support::WaitForPort(xPort)) << c.tls;
    testing_support::ShadowTLSServer relay(c.version, "shadow", xPort, data.Port());
    auto o = option(relay.Port(), "aes-256-gcm", "stls-pw");
    o.Plugin = "shadow-tls";
    o.PluginOpts = {
        {"host", "127.0.0.1"}, {"password", c.password}, {"fingerprint", cert.fingerprint}, {"version", c.version}};
    auto ss = NewShadowSocks(o);
    ASSERT_TRUE(ss) << ss.error().Message();
    // The dial may succeed or fail with a wrong password, so both outcomes are accepted. What
    // matters is that no page comes back and that the relay never switched to ss-server.
    if (!c.works) {
      // The camouflage server receives the data records and never answers with the body.
      auto conn = RunSync((*ss)->DialContext(Context::Background(), meta("", "127.0.0.1", origin.Port()), {}));
      if (conn) {
        std::string req = "GET /page HTTP/1.0\r\n\r\n";
        (void)RunSync((*conn)->Write({reinterpret_cast<const uint8_t*>(req.data()), req.size()}));
        (void)(*conn)->SetReadDeadline(std::chrono::steady_clock::now() + 1s);
        EXPECT_EQ(testing_support::readSome(**conn).find("HTTP/1."), std::string::npos);
        (void)(*conn)->Close();
      }
      EXPECT_TRUE(relay.Switches().empty());
      continue;
    }
    const std::string reply = getThrough(**ss, origin.Port());
    {
      EXPECT_NE(reply.find("\r\n\r\n" + body), std::string::npos) << c.version << c.tls << ": " << reply.substr(0, 100);
      EXPECT_EQ(relay.Switches().size(), 1u);
      // The client's first data record follows its Finished, itself an application-data
      // record with TLS 1.3.
      if (c.version == 2) {
        // The log holds the index of the application-data record at which the relay switched: 2
        // with TLS 1.3, because the encrypted Finished counts as the first, and 1 with TLS 1.2.
        EXPECT_EQ(relay.Switches(), std::vector<int>{c.tls == "-tls1_3" ? 2 : 1});
      }
    }
  }
  // Unknown versions, and versions 2 and 3 without a password, fail clearly.
  for (auto [version, password, err] :
       {std::tuple{0, "pw", "shadow-tls: unknown version 0"}, std::tuple{7, "pw", "shadow-tls: unknown version 7"},
        std::tuple{2, "", "shadow-tls: version 2 needs a password"},
        std::tuple{3, "", "shadow-tls: version 3 needs a password"}}) {
    auto o = option(1, "aes-256-gcm", "stls-pw");
    o.Plugin = "shadow-tls";
    o.PluginOpts = {{"host", "127.0.0.1"}, {"password", password}, {"version", version}};
    auto ss = NewShadowSocks(o);
    // Building the adapter succeeds even with a bad version or password; the error is expected one
    // step later, from StreamConn.
    ASSERT_TRUE(ss);
    auto [a, b] = testing_support::TcpPair();
    // The stream runs over a local socket pair whose other end never answers, so the error must
    // come from the option check and not from a peer's reply. Port 1 in the options is never
    // dialed.
    auto s = RunSync((*ss)->StreamConn(a, meta("", "127.0.0.1", 80)));
    ASSERT_FALSE(s) << version;
    EXPECT_EQ(s.error().Message(), err);
  }
}

// Version 3 through the in-tree server double, which engages only for a hello tagged with the
// password and tags the camouflage server's records for the client to check.
TEST(ShadowSocksInterop, ShadowTLSVersion3) {
  using V3 = testing_support::ShadowTLSServer::V3Options;
  // Version 3 cases differ in one or two settings from a working base case. For each, the test
  // compares the client's result with what the relay logged about the same connection.
  ASSERT_TRUE(testing_support::RequireProgram("ss-server", "shadowsocks-libev"));
  ASSERT_TRUE(testing_support::RequireProgram("openssl", "openssl"));
  testing_support::TempDir dir;
  const auto cert = testing_support::MakeSelfSigned(dir);
  testing_support::HttpServer origin;
  std::string body(40000, 'x');
  for (size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>('a' + i % 19);
  origin.Route("/page", 200, body);
  SsServer data("chacha20-ietf-poly1305", "stls3-pw");
  ASSERT_TRUE(data.Ready());
  // Three cases share this text: to the client, a wrong password and a TLS 1.2 handshake end with
  // the same error.
  const std::string refused = "shadow-tls: the server did not authenticate (traffic hijacked or TLS 1.3 not supported)";
  // The defaults describe a connection that works, so a row lists only what it changes. At most
  // one of dialErr and readErr is set, and they name the stage at which the case must fail.
  struct Case {
    std::string what;
    std::string tls = "-tls1_3";
    std::string tickets = "0";
    std::string password = "shadow";
    V3 server = {};
    std::string clientFingerprint;
    std::string pin = "";  // the certificate pin; empty: the camouflage server's own
    std::string dialErr;   // empty: the dial works
    std::string readErr;   // empty: the page arrives whole
  } cases[] = {
      {.what = "tls 1.3"},
      {.what = "browser hello", .clientFingerprint = "chrome"},
      {.what = "unknown profile name: the standard hello", .clientFingerprint = "netscape"},
      // The pin decides even though verification is skipped.
      {.what = "another certificate pinned",
       .pin = "00:11:22:33:44:55:66:77:88:99:AA:BB:CC:DD:EE:FF:00:11:22:33:44:55:66:77:88:99:AA:BB:CC:DD:EE:FF",
       .dialErr = "certificate fingerprints do not match"},
      // Tickets the double relays after the client's first data record reach the client first.
      {.what = "tickets before the first data", .tickets = "2", .server = {.switchDelayMs = 300}},
      {.what = "wrong password", .password = "wrong", .dialErr = refused},
      {.what = "tls 1.2, strict server", .tls = "-tls1_2", .dialErr = refused},
      {.what = "tls 1.2, lenient server", .tls = "-tls1_2", .server = {.strict = false}, .dialErr = refused},
      {.what = "flipped byte", .server = {.spoil = V3::Spoil::FlipByte}, .readErr = "shadow-tls: bad record mac"},
      {.what = "merged records", .server = {.spoil = V3::Spoil::Merge}, .readErr = "shadow-tls: bad record mac"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const uint16_t xPort = testing_support::FreePort();
    testing_support::Peer x({"openssl", "s_server", "-accept", std::to_string(xPort), "-cert", cert.cert, "-key",
                             cert.key, c.tls, "-num_tickets", c.tickets, "-WWW", "-quiet"});
    ASSERT_TRUE(testing_support::WaitForPort(xPort));
    testing_support::ShadowTLSServer relay(3, "shadow", xPort, data.Port(), c.server);
    auto o = option(relay.Port(), "chacha20-ietf-poly1305", "stls3-pw");
    o.Plugin = "shadow-tls";
    // Verification is skipped for all rows, yet a fingerprint is always given: the real one by
    // default, or the row's own pin to prove that a mismatch still stops the handshake.
    o.PluginOpts = {
        {"host", "127.0.0.1"},      {"password", c.password}, {"fingerprint", c.pin.empty() ? cert.fingerprint : c.pin},
        {"skip-cert-verify", true}, {"version", 3},           {"client-fingerprint", c.clientFingerprint}};
    auto ss = NewShadowSocks(o);
    ASSERT_TRUE(ss) << ss.error().Message();
    // Cases that fail while reading need a separate path, because getThrough would return only
    // page text and not the read error.
    if (c.readErr.empty()) {
      const std::string reply = getThrough(**ss, origin.Port());
      if (c.dialErr.empty()) {
        EXPECT_NE(reply.find("\r\n\r\n" + body), std::string::npos) << reply.substr(0, 120);
      } else {
        EXPECT_EQ(reply, "dial: " + c.dialErr);
      }
      if (!c.pin.empty()) continue;  // the client gave up inside the borrowed handshake
    } else {
      auto conn = RunSync((*ss)->DialContext(Context::Background(), meta("", "127.0.0.1", origin.Port()), {}));
      ASSERT_TRUE(conn) << conn.error().Message();
      const std::string req = "GET /page HTTP/1.0\r\n\r\n";
      ASSERT_TRUE(RunSync((*conn)->Write({reinterpret_cast<const uint8_t*>(req.data()), req.size()})));
      std::vector<uint8_t> buf(4096);
      auto r = RunSync((*conn)->Read(buf));
      // The dial and the write have already succeeded, so a damaged record must surface on the
      // first read as an error rather than as altered data.
      ASSERT_FALSE(r);
      EXPECT_NE(r.error().Message().find(c.readErr), std::string::npos) << r.error().Message();
      (void)(*conn)->Close();
    }
    const auto logs = relay.V3Logs(1);
    ASSERT_EQ(logs.size(), 1u);
    EXPECT_EQ(logs[0].helloVerified, c.password == "shadow");
    // Example: with the right password and TLS 1.2, the strict relay does not engage but the
    // lenient one does. The client refuses both, so an engaged relay alone does not mean success.
    EXPECT_EQ(logs[0].engaged, c.password == "shadow" && (c.tls == "-tls1_3" || !c.server.strict));
    // Rows with a readErr pass through here as well: their dial worked and the relay switched, and
    // only the records sent back were damaged.
    if (c.dialErr.empty()) {
      // The client's Finished is the first application-data record, its data the second.
      EXPECT_EQ(logs[0].switchedAt, 2);
      // A TLS server random is 32 bytes long, so this shows that the relay captured it whole.
      EXPECT_EQ(logs[0].serverRandom.size(), 32u);
    } else {
      EXPECT_EQ(logs[0].switchedAt, 0);
    }
    // With two tickets and a delayed switch of 300 ms, the camouflage server's late records have
    // to show up as residue. Without this check the case could pass with no ticket relayed at all.
    if (c.tickets != "0") {
      EXPECT_GT(logs[0].residue, 0);
    }
  }
}

// Checks errors that appear before any connection is made, with their full text, and a few
// properties of an adapter that builds. The cipher name is case-sensitive, and an obfs entry
// without a mode is refused.
TEST(ShadowSocksAdapter, ConstructionErrors) {
  struct Case {
    std::string cipher, plugin;
    common::value::Mapping opts;
    std::string err;
  } cases[] = {
      {"AES-128-GCM", "", {}, "ss 127.0.0.1:8388 initialize error: shadowsocks: unsupported method AES-128-GCM"},
      {"aes-128-gcm", "obfs", {}, "ss 127.0.0.1:8388 obfs mode error: "},
      {"2022-blake3-aes-128-gcm", "", {}, "ss 127.0.0.1:8388 initialize error: shadowsocks 2022: bad psk: not base64"},
  };
  for (const auto& c : cases) {
    auto o = option(8388, c.cipher, "pw");
    o.Plugin = c.plugin;
    o.PluginOpts = c.opts;
    auto ss = NewShadowSocks(o);
    ASSERT_FALSE(ss) << c.cipher;
    EXPECT_EQ(ss.error().Message(), c.err);
    // The error text must not reveal the password, which is "pw" in these rows.
    EXPECT_EQ(ss.error().Message().find("pw"), std::string::npos);
  }
  // Unlisted plugins are ignored; an IPv6 server is bracketed.
  auto o = option(8388, "aes-128-gcm", "pw");
  // The accepted plugin name is "obfs", so this one selects no plugin and needs no options.
  o.Plugin = "simple-obfs";
  o.Server = "2001:db8::1";
  auto ss = NewShadowSocks(o);
  ASSERT_TRUE(ss);
  EXPECT_EQ((*ss)->Addr(), "[2001:db8::1]:8388");
  EXPECT_FALSE((*ss)->SupportUOT());
  // A null stream is enough here: without UDP over TCP the method returns before it uses the
  // connection.
  auto noUOT = RunSync((*ss)->ListenPacketOnStreamConn(nullptr, meta("", "127.0.0.1", 53)));
  ASSERT_FALSE(noUOT);
  EXPECT_EQ(noUOT.error().Message(), "no support");
}

}  // namespace
}  // namespace core::adapter::outbound
