/*
 * Runs the HTTP/2 stream wrapper, and the TLS layer that can lie beneath it, against live servers
 * on loopback. Most tests go through exchange, which dials, adds TLS when asked, opens the stream
 * and then writes and reads at the same time. What went out is checked from the server's side: in
 * nghttpd's log file, or in the requests the echo server recorded. The last test stops at the TLS
 * handshake and sends no HTTP/2.
 */
#include "core/transport/vmess/h2.hpp"

#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "core/common/net/tcp.hpp"
#include "core/transport/vmess/tls.hpp"
#include "testing/h2_server.hpp"
#include "testing/proxy_peers.hpp"
#include "testing/testing.hpp"

namespace core::transport::vmess {
namespace {

using common::net::AddrPort;
using common::net::IPv4;
using common::task::Context;
using common::task::RunSync;
using common::task::Task;
using testing_support::TempDir;

// nghttpd answering at once with the file "up" of its folder (it echoes an upload only after
// the whole body, and this transport waits for the answer's head before it sends the body),
// plain (prior knowledge) or with TLS; its frame log goes to a file.
const std::string kAnswer = "answer from the server\n";

// Members are destroyed in reverse order, so peer goes before dir, the folder its process serves
// from and logs into.
struct Nghttpd {
  TempDir dir;
  uint16_t port = testing_support::FreePort();
  std::unique_ptr<testing_support::Peer> peer;
  testing_support::SelfSigned cert;

  // Without the nghttpd program peer stays null, which is why the tests check server.peer before
  // they call Running().
  explicit Nghttpd(bool tls) {
    if (!testing_support::RequireProgram("nghttpd", "nghttp2-server")) return;
    std::vector<std::string> argv{"sh", "-c"};
    dir.Write("up", kAnswer);
    std::string cmd = "exec nghttpd -v --early-response -d " + dir.Path() + " ";
    if (tls) {
      cert = testing_support::MakeSelfSigned(dir);
      cmd += std::to_string(port) + " " + cert.key + " " + cert.cert;
    } else {
      cmd += "--no-tls " + std::to_string(port);
    }
    // The shell is needed for the redirection of both output streams; exec then puts nghttpd in
    // the shell's place, so the process started for peer becomes the server itself.
    argv.push_back(cmd + " > " + dir.Join("log") + " 2>&1");
    peer = std::make_unique<testing_support::Peer>(argv);
    // The tests dial as soon as the constructor returns, so the wait belongs here.
    testing_support::WaitForPort(port);
  }
  // Reads the file afresh on each call, so a test sees what has been logged up to then; a file
  // that cannot be opened gives an empty string.
  std::string Log() const {
    std::ifstream f(dir.Join("log"));
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
  }
};

// A view into s, not a copy: s must outlive every use of the span.
std::span<const uint8_t> bytes(const std::string& s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }

using namespace boost::asio::experimental::awaitable_operators;

// Opens an HTTP/2 stream (TLS first when opts is given), writes payload in pieces while it
// reads the answer to its end, and ends the body after the last piece. With an empty
// payload nothing is written: the first read opens the stream.
Result<std::string> exchange(uint16_t port, const std::string& payload, const TLSConfig* opts) {
  // The inputs are parameters rather than captures because a coroutine copies its parameters into
  // its frame, while captures stay in the lambda object. The pointer opts stays valid since
  // RunSync blocks until the task is done.
  return RunSync([](uint16_t port, std::string payload, const TLSConfig* opts) -> Task<Result<std::string>> {
    auto tcp = co_await common::net::DialTcp(Context::Background(), AddrPort{IPv4::loopback(), port});
    if (!tcp) co_return Fail(tcp.error());
    net::ConnPtr under = *tcp;
    if (opts) {
      auto t = co_await StreamTLSConn(under, *opts);
      if (!t) co_return Fail(t.error());
      under = *t;
    }
    auto c = StreamH2Conn(under, {.Hosts = {"a.test", "b.test", "c.test"}, .Path = "/up"});
    if (!c) co_return Fail(c.error());
    auto writer = [](net::ConnPtr c, const std::string* payload) -> Task<Status> {
      // CloseWrite is skipped too, so the request body is still open while the answer is read.
      if (payload->empty()) co_return Status{};
      // The last piece is cut to what is left: 120000 bytes go out as 50000, 50000 and 20000.
      for (size_t off = 0; off < payload->size(); off += 50000) {
        auto w = co_await c->Write(bytes(*payload).subspan(off, std::min<size_t>(50000, payload->size() - off)));
        if (!w) co_return Fail(w.error());
      }
      co_return c->CloseWrite();
    };
    auto reader = [](net::ConnPtr c) -> Task<Result<std::string>> {
      std::string got;
      uint8_t buf[16384];
      for (;;) {
        auto n = co_await c->Read(buf);
        if (!n) {
          // The end of the answer is the normal way out; any other error fails the exchange.
          if (n.error() == common::errors::ErrEOF) break;
          co_return Fail(n.error());
        }
        got.append(reinterpret_cast<char*>(buf), *n);
      }
      co_return got;
    };
    // Both run at once because an echo server sends while it receives: with nobody reading, a
    // large upload could fill the buffers and windows and stall. The operator waits for both, and
    // an error returned as a value by one does not cancel the other.
    auto [w, r] = co_await (writer(*c, &payload) && reader(*c));
    (void)(*c)->Close();
    // When both sides failed, the write's error is the one reported.
    if (!w) co_return Fail(w.error());
    co_return r;
  }(port, payload, opts));
}

// The request as nghttpd logged it; the answer read before anything was written.
TEST(StreamH2Conn, RequestHeadAgainstNghttpd) {
  Nghttpd server(false);
  ASSERT_TRUE(server.peer && server.peer->Running()) << "nghttpd did not start (package nghttp2-server)";
  auto got = exchange(server.port, "", nullptr);
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(*got, kAnswer);
  const std::string log = server.Log();
  // The scheme expected is https although this run has no TLS.
  for (std::string line : {":method: PUT", ":path: /up", ":scheme: https", "accept-encoding: identity"}) {
    EXPECT_NE(log.find(line), std::string::npos) << line << " in\n" << log.substr(0, 3000);
  }
}

// Sends 3000000 bytes, which exchange cuts into 60 writes, while the echo comes back.
TEST(StreamH2Conn, StreamsBothWaysThroughAnEchoServer) {
  testing_support::H2EchoServer server({});
  std::string payload(3 * 1000 * 1000, '\0');
  // The low bits repeat every 256 bytes, and the shifted term adds one every 4096, so a lost or
  // swapped block shows: byte 0 is 0, byte 4096 is 1.
  for (size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<char>(i * 31 + (i >> 12));
  auto got = exchange(server.Port(), payload, nullptr);
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(got->size(), payload.size());
  // A plain comparison keeps a mismatch from printing megabytes of payload.
  EXPECT_TRUE(*got == payload) << "the echo differs";
  auto reqs = server.Requests();
  // All the writes must have travelled in one request.
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0][":method"], "PUT");
  EXPECT_EQ(reqs[0]["accept-encoding"], "identity");
}

TEST(StreamH2Conn, RequestHostComesFromTheList) {
  Nghttpd server(false);
  ASSERT_TRUE(server.peer && server.peer->Running()) << "nghttpd did not start (package nghttp2-server)";
  // Each exchange opens its own connection and so makes one pick. With even picks, the chance that
  // some host of the three is missed in 24 rounds is about 3 * (2/3)^24, or 1 in 5600.
  for (int i = 0; i < 24; ++i) ASSERT_TRUE(exchange(server.port, "", nullptr));
  const std::string log = server.Log();
  for (std::string h : {"a.test", "b.test", "c.test"}) {
    EXPECT_NE(log.find(":authority: " + h), std::string::npos) << h << " never chosen in 24 connections";
  }
}

// One server takes all the cases in turn. The wrong pin has 64 hex digits, the length of a SHA-256
// sum, so it gets as far as the comparison; the short one has 62 and is refused for its length.
TEST(StreamTLSConn, PinsAndProfilesOverHttp2) {
  Nghttpd server(true);
  ASSERT_TRUE(server.peer && server.peer->Running()) << "nghttpd did not start (package nghttp2-server)";
  struct Case {
    std::string name;
    TLSConfig opts;
    std::string wantError;  // "" when the echo must come back
  } cases[] = {
      {"right pin", {.Host = "127.0.0.1", .FingerPrint = server.cert.fingerprint, .NextProtos = {"h2"}}, ""},
      {"skip verify", {.Host = "127.0.0.1", .SkipCertVerify = true, .NextProtos = {"h2"}}, ""},
      {"right pin, client fingerprint none",
       {.Host = "127.0.0.1", .FingerPrint = server.cert.fingerprint, .ClientFingerprint = "none", .NextProtos = {"h2"}},
       ""},
      {"wrong pin",
       {.Host = "127.0.0.1", .FingerPrint = std::string(64, 'b'), .NextProtos = {"h2"}},
       "certificate fingerprints do not match"},
      {"short pin",
       {.Host = "127.0.0.1", .FingerPrint = std::string(62, 'b'), .NextProtos = {"h2"}},
       "fingerprint string length error,need sha256 fingerprint"},
      {"self-signed without pin", {.Host = "127.0.0.1", .NextProtos = {"h2"}}, "tls: failed to verify certificate"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A refused certificate comes back from StreamTLSConn, before the HTTP/2 session is started.
    auto got = exchange(server.port, "", &c.opts);
    if (c.wantError.empty()) {
      ASSERT_TRUE(got) << got.error().Message();
      EXPECT_EQ(*got, kAnswer);
    } else {
      ASSERT_FALSE(got);
      EXPECT_NE(got.error().Message().find(c.wantError), std::string::npos) << got.error().Message();
    }
  }
}

// A server that accepts TCP and never speaks TLS: the handshake gives up at 5 s.
TEST(StreamTLSConn, HandshakeIsBounded) {
  // Port 0 lets the system choose a free port, read back below.
  auto server = common::net::ListenTcp(AddrPort{IPv4::loopback(), 0});
  ASSERT_TRUE(server);
  const uint16_t port = (*server)->LocalAddr().port;
  auto err = RunSync([](uint16_t port, common::net::TcpListener* l) -> Task<std::string> {
    auto tcp = co_await common::net::DialTcp(Context::Background(), AddrPort{IPv4::loopback(), port});
    if (!tcp) co_return tcp.error().Message();
    auto accepted = co_await l->Accept();  // held open, silent
    TLSConfig opts{.Host = "127.0.0.1", .SkipCertVerify = true};
    auto t = co_await StreamTLSConn(*tcp, opts);
    // Success is turned into text as well, so the one comparison below fails for it and for any
    // error other than the timeout.
    co_return t ? std::string("handshake succeeded") : t.error().Message();
  }(port, server->get()));
  EXPECT_EQ(err, "context deadline exceeded");
}

}  // namespace
}  // namespace core::transport::vmess
