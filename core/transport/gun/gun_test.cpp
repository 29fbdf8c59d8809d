/*
 * Runs gun tunnels against local servers and checks the bytes, the request headers and the error
 * texts that come back. Apart from the frame header vectors, each test starts a coroutine with
 * RunSync, builds a tunnel over a dialled connection or a shared transport, and returns what it
 * saw as plain values for the test body to compare. TlsEcho supplies the echo server and a config
 * pinned to its certificate, and dialTo supplies the dial function, so no test leaves the loopback
 * address.
 */
#include "core/transport/gun/gun.hpp"

#include <gtest/gtest.h>

#include "core/common/net/tcp.hpp"
#include "core/component/tls/config.hpp"
#include "testing/h2_server.hpp"
#include "testing/proxy_peers.hpp"
#include "testing/tls_server.hpp"

namespace core::transport::gun {
namespace {

using common::net::AddrPort;
using common::net::IPv4;
using common::task::RunSync;
using testing_support::TempDir;
namespace tls = component::tls;
using namespace boost::asio::experimental::awaitable_operators;

// The first five bytes are the gRPC prefix, a zero flag and a big-endian length; then come the
// protobuf tag 0x0A and the payload length as a varint. The prefix counts the tag and the varint
// too: for 300 it is 1 + 2 + 300 = 303, or 0x012F, and the varint of 300 is AC 02. 128 is the
// first length whose varint takes two bytes.
TEST(PutFrameHeader, Vectors) {
  struct Case {
    uint64_t n;
    std::vector<uint8_t> head;
  } cases[] = {
      {5, {0x00, 0x00, 0x00, 0x00, 0x07, 0x0A, 0x05}},
      {128, {0x00, 0x00, 0x00, 0x00, 0x83, 0x0A, 0x80, 0x01}},
      {300, {0x00, 0x00, 0x00, 0x01, 0x2F, 0x0A, 0xAC, 0x02}},
      {0, {0x00, 0x00, 0x00, 0x00, 0x02, 0x0A, 0x00}},
  };
  for (const auto& c : cases) {
    std::array<uint8_t, kFrontHeadroom> out{};
    size_t h = PutFrameHeader(out, c.n);
    EXPECT_EQ(std::vector<uint8_t>(out.begin(), out.begin() + h), c.head) << c.n;
  }
}

// The network and address arguments are ignored, so whatever the transport asks for ends at this
// loopback port. The count goes up before the dial, so a failed attempt is counted as well.
DialFunc dialTo(uint16_t port, std::shared_ptr<std::atomic<int>> count = nullptr) {
  return [port, count](Context ctx, std::string, std::string) -> Task<Result<net::ConnPtr>> {
    if (count) ++*count;
    co_return co_await common::net::DialTcp(ctx, AddrPort{IPv4::loopback(), port});
  };
}

// Returns a view and owns nothing. A temporary string passed inside a co_await expression lives
// until that expression ends, which covers the whole Write.
std::span<const uint8_t> bytes(const std::string& s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }

// Collects exactly n bytes over as many reads as it takes. Each read is capped at what is still
// missing, so bytes of a following message stay in the tunnel for the next read.
Task<Result<std::string>> readN(net::ConnPtr c, size_t n) {
  std::string out;
  uint8_t buf[4096];
  while (out.size() < n) {
    auto k = co_await c->Read(std::span(buf, std::min(sizeof buf, n - out.size())));
    if (!k) co_return Fail(k.error());
    out.append(reinterpret_cast<char*>(buf), *k);
  }
  co_return out;
}

// The member order matters: the certificate files are written into dir and then named to the
// server, and destruction runs the other way, so the server goes before the directory does.
struct TlsEcho {
  TempDir dir;
  testing_support::SelfSigned cert = testing_support::MakeSelfSigned(dir);
  testing_support::H2EchoServer server{{.Tls = true, .CertFile = cert.cert, .KeyFile = cert.key}};
  // Returns the config by value, so a test can change its copy, as TunnelsShareOneConnection does
  // with ServerName.
  tls::Config pinned() const {
    auto c = tls::GetSpecifiedFingerprintTLSConfig(std::make_shared<tls::Config>(), cert.fingerprint);
    return **c;
  }
};

TEST(StreamGunWithConn, MessagesThroughAnHttp2Server) {
  TlsEcho echo;
  struct Case {
    // An empty service name falls back to GunService. An escaped one goes into the path as it
    // stands: %2F is neither decoded nor escaped again.
    std::string service, wantPath;
  } cases[] = {{"", "/GunService/Tun"}, {"pkg.v1%2FSvc", "/pkg.v1%2FSvc/Tun"}};
  for (const auto& c : cases) {
    // The ASSERT macros use a plain return, which a coroutine does not allow, so failures travel
    // out as a Result and are asserted after RunSync. The arguments are parameters because the
    // coroutine frame then keeps its own copies.
    auto got = RunSync([](uint16_t port, tls::Config cfg, std::string service) -> Task<Result<std::vector<size_t>>> {
      auto tcp = co_await common::net::DialTcp(Context::Background(), AddrPort{IPv4::loopback(), port});
      if (!tcp) co_return Fail(tcp.error());
      auto conn = StreamGunWithConn(*tcp, cfg, {.ServiceName = service, .Host = "gun.test"});
      std::vector<size_t> sizes;
      // These lengths need varints of one, two, two and three bytes. 70000 also exceeds 65535, the
      // default HTTP/2 window. The fill letter depends on n (5 gives 'f', 128 gives 'y'), so bytes
      // left over from another message would show.
      for (size_t n : {5, 128, 300, 70000}) {
        std::string m(n, static_cast<char>('a' + n % 26));
        auto w = co_await conn->Write(bytes(m));
        if (!w) co_return Fail(w.error());
        auto r = co_await readN(conn, n);
        if (!r) co_return Fail(r.error());
        if (*r != m) co_return Fail("echo differs");
      }
      // A message of 25 bytes read with 10-byte buffers: 10, 10, 5; the next read takes the next message.
      auto w = co_await conn->Write(bytes(std::string(25, 'x')));
      if (!w) co_return Fail(w.error());
      w = co_await conn->Write(bytes("yz"));
      if (!w) co_return Fail(w.error());
      uint8_t buf[10];
      for (int i = 0; i < 4; ++i) {
        auto n = co_await conn->Read(buf);
        if (!n) co_return Fail(n.error());
        sizes.push_back(*n);
      }
      (void)conn->Close();
      co_return sizes;
    }(echo.server.Port(), echo.pinned(), c.service));
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(*got, (std::vector<size_t>{10, 10, 5, 2}));
    auto reqs = echo.server.Requests();
    ASSERT_FALSE(reqs.empty());
    // Both cases use the same server, so the last recorded request is the one this case made.
    EXPECT_EQ(reqs.back()[":path"], c.wantPath);
    EXPECT_EQ(reqs.back()[":method"], "POST");
    EXPECT_EQ(reqs.back()[":authority"], "gun.test");
    EXPECT_EQ(reqs.back()["content-type"], "application/grpc");
    EXPECT_EQ(reqs.back()["user-agent"], "grpc-go/1.36.0");
  }
}

// Many tunnels of one proxy share one transport: one dial, one connection, all streams echo.
TEST(StreamGunWithTransport, TunnelsShareOneConnection) {
  TlsEcho echo;
  auto dials = std::make_shared<std::atomic<int>>(0);
  tls::Config cfg = echo.pinned();
  cfg.ServerName = "127.0.0.1";
  auto t = NewHTTP2Client(dialTo(echo.server.Port(), dials), cfg, "");
  auto ok = RunSync([](TransportWrapPtr t) -> Task<Result<int>> {
    std::vector<net::ConnPtr> tunnels;
    for (int i = 0; i < 8; ++i) tunnels.push_back(StreamGunWithTransport(t, {.Host = "gun.test"}));
    int good = 0;
    for (size_t i = 0; i < tunnels.size(); ++i) {
      // Every tunnel writes before the first echo is read, so the eight streams are open together
      // and the later ones cannot simply reuse a connection that has become free.
      const std::string m = "tunnel " + std::to_string(i);
      auto w = co_await tunnels[i]->Write(bytes(m));
      if (!w) co_return Fail(w.error());
    }
    for (size_t i = 0; i < tunnels.size(); ++i) {
      // "tunnel " has 7 characters, here 6 + 1, and the digit makes 8.
      auto r = co_await readN(tunnels[i], 6 + std::to_string(i).size() + 1);
      if (!r) co_return Fail(r.error());
      good += *r == "tunnel " + std::to_string(i);
      (void)tunnels[i]->Close();
    }
    co_return good;
  }(t));
  ASSERT_TRUE(ok) << ok.error().Message();
  EXPECT_EQ(*ok, 8);
  EXPECT_EQ(dials->load(), 1);
  EXPECT_EQ(echo.server.Connections(), 1);
  EXPECT_EQ(t->RemoteAddr().String(), "127.0.0.1:" + std::to_string(echo.server.Port()));
}

// Failures of the request are every read's and write's error.
TEST(StreamGunWithTransport, RequestFailures) {
  TlsEcho echo;
  TempDir dir;
  auto leaf = testing_support::MakeCertificate(dir, "127.0.0.1");
  ASSERT_TRUE(leaf) << "openssl failed (package openssl)";
  testing_support::TlsServer http11(*leaf, dir.Path());  // openssl s_server: no ALPN
  ASSERT_TRUE(http11.Ready()) << "openssl s_server did not start (package openssl)";
  const uint16_t refused = testing_support::FreePort();
  struct Case {
    std::string name;
    uint16_t port;
    tls::Config cfg;
    std::string want;
  } cases[] = {
      {"HTTP/1.1-only server",
       http11.Port(),
       {.InsecureSkipVerify = true},
       "http2: unexpected ALPN protocol , want h2"},
      {"wrong pin", echo.server.Port(),
       **tls::GetSpecifiedFingerprintTLSConfig(std::make_shared<tls::Config>(), std::string(64, 'c')),
       "certificate fingerprints do not match"},
      {"refused", refused, {.InsecureSkipVerify = true}, "connection refused"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto t = NewHTTP2Client(dialTo(c.port), c.cfg, "");
    auto errs = RunSync([](TransportWrapPtr t) -> Task<std::vector<std::string>> {
      auto tunnel = StreamGunWithTransport(t, {.Host = "gun.test"});
      std::vector<std::string> out;
      uint8_t b[8];
      // The second round shows that the error stays: it must give the same text as the first, for
      // reads and writes alike.
      for (int i = 0; i < 2; ++i) {
        auto r = co_await tunnel->Read(b);
        out.push_back(r ? "read" : r.error().Message());
        auto w = co_await tunnel->Write(bytes("x"));
        out.push_back(w ? "written" : w.error().Message());
      }
      co_return out;
    }(t));
    ASSERT_EQ(errs.size(), 4u);
    for (const auto& e : errs) EXPECT_NE(e.find(c.want), std::string::npos) << e;
  }

  // Skipping verification against the same server passes.
  auto t = NewHTTP2Client(dialTo(echo.server.Port()), {.InsecureSkipVerify = true}, "");
  auto r = RunSync([](TransportWrapPtr t) -> Task<Result<std::string>> {
    auto tunnel = StreamGunWithTransport(t, {.Host = "gun.test"});
    auto w = co_await tunnel->Write(bytes("skip"));
    if (!w) co_return Fail(w.error());
    co_return co_await readN(tunnel, 4);
  }(t));
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(*r, "skip");
}

// A passed read deadline fails the read and leaves the tunnel working; the zero time clears it.
TEST(StreamGunWithConn, DeadlinesAreTheTunnels) {
  TlsEcho echo;
  auto r = RunSync([](uint16_t port, tls::Config cfg) -> Task<Result<std::vector<std::string>>> {
    auto tcp = co_await common::net::DialTcp(Context::Background(), AddrPort{IPv4::loopback(), port});
    if (!tcp) co_return Fail(tcp.error());
    auto conn = StreamGunWithConn(*tcp, cfg, {.Host = "gun.test"});
    std::vector<std::string> out;
    (void)conn->SetReadDeadline(std::chrono::steady_clock::now() + std::chrono::milliseconds(50));
    uint8_t b[8];
    // Nothing has been written yet, so the server has nothing to echo and this read can end only
    // through the 50 ms deadline.
    auto first = co_await conn->Read(b);
    out.push_back(first ? "read" : first.error().Message());
    auto w = co_await conn->Write(bytes("after"));
    out.push_back(w ? "written" : w.error().Message());
    (void)conn->SetReadDeadline({});
    auto back = co_await readN(conn, 5);
    out.push_back(back ? *back : back.error().Message());
    co_return out;
  }(echo.server.Port(), echo.pinned()));
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(*r, (std::vector<std::string>{"i/o timeout", "written", "after"}));
}

// A read and a write after Close fail with different texts. The coroutine then sleeps 300 ms,
// longer than the 100 ms delay before the dial, so a dial begun earlier can finish against the
// closed tunnel while the test is still running.
TEST(StreamGunWithTransport, CloseBeforeTheResponse) {
  TlsEcho echo;
  // The dial takes a while, so Close comes before the request is out.
  DialFunc slow = [port = echo.server.Port()](Context ctx, std::string, std::string) -> Task<Result<net::ConnPtr>> {
    (void)co_await common::task::Sleep(ctx, std::chrono::milliseconds(100));
    co_return co_await common::net::DialTcp(ctx, AddrPort{IPv4::loopback(), port});
  };
  auto t = NewHTTP2Client(slow, echo.pinned(), "");
  auto r = RunSync([](TransportWrapPtr t) -> Task<std::vector<std::string>> {
    auto tunnel = StreamGunWithTransport(t, {.Host = "gun.test"});
    (void)tunnel->Close();
    uint8_t b[8];
    auto rd = co_await tunnel->Read(b);
    auto w = co_await tunnel->Write(bytes("x"));
    (void)co_await common::task::Sleep(Context::Background(), std::chrono::milliseconds(300));
    co_return std::vector<std::string>{rd ? "read" : rd.error().Message(), w ? "written" : w.error().Message()};
  }(t));
  EXPECT_EQ(r, (std::vector<std::string>{"use of closed network connection", "io: read/write on closed pipe"}));
}

}  // namespace
}  // namespace core::transport::gun
