/*
 * Tests HTTP/3 round trips over real QUIC connections on the local machine, first against an
 * external server program and then against the project's own Serve. The get helper makes a new
 * connection for each request, so the cases share no session state. Together they check status,
 * headers and body, a missing file, and the cap on the response body.
 */
#include "core/transport/http3/conn.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "testing/quic_server.hpp"

namespace core::transport::http3 {
namespace {

using common::task::RunSync;
using namespace std::chrono_literals;

quic::Config insecure() {
  quic::Config cfg;
  cfg.ServerName = "h3.test";
  cfg.InsecureSkipVerify = true;
  cfg.HandshakeTimeout = 2s;
  return cfg;
}

// One request with 5 seconds for the dial and the response; the timer is cancelled once the result
// is in.
Task<Result<Response>> get(net::AddrPort to, std::string path, size_t maxBody = kMaxBody) {
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), 5s);
  Request req;
  req.Authority = "h3.test";
  req.Path = std::move(path);
  auto r = co_await RoundTrip(ctx, testing_support::QuicClientSocket(), to, insecure(), std::move(req), maxBody);
  cancel();
  co_return r;
}

// A file fetched from Debian's ngtcp2 example server (GnuTLS build) over HTTP/3.
TEST(Http3, FetchesFromNgtcp2ExampleServer) {
  ASSERT_TRUE(testing_support::RequireProgram("gtlsserver", "ngtcp2-server"));
  testing_support::TempDir dir;
  auto cert = testing_support::MakeCertificate(dir, "h3.test");
  ASSERT_TRUE(cert) << "the openssl tool (package openssl) made no certificate";
  std::string body(20000, 'q');
  // The repeating alphabet makes lost or reordered bytes visible, and 20000 bytes exceed the
  // 16384-byte read buffer, so the body takes more than one read.
  for (size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>('a' + i % 26);
  dir.Write("file.txt", body);
  // The port is picked beforehand because the server takes it as an argument.
  const uint16_t port = testing_support::FreePort(true);
  testing_support::Peer server(
      {"gtlsserver", "-q", "-d", dir.Path(), "127.0.0.1", std::to_string(port), cert->KeyFile, cert->CertFile});
  const net::AddrPort to{net::IP(boost::asio::ip::address_v4::loopback()), port};
  Result<Response> r = Fail(Error("not tried"));
  for (int i = 0; i < 50; ++i) {  // the server binds its socket a moment after it starts
    r = RunSync(get(to, "/file.txt"));
    // Ends on the first success, or at once when the server process has died; otherwise there are
    // up to 50 tries with 100 ms between them.
    if (r || !server.Running()) break;
    std::this_thread::sleep_for(100ms);
  }
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->Status, 200);
  EXPECT_EQ(std::string(r->Body.begin(), r->Body.end()), body);
  // A 404 is still a successful round trip: the error result is kept for failures of the exchange
  // itself.
  auto missing = RunSync(get(to, "/none.txt"));
  ASSERT_TRUE(missing) << missing.error().Message();
  EXPECT_EQ(missing->Status, 404);
}

// The in-tree server answers; a body over the cap fails the round trip instead of growing.
TEST(Http3, ServesAndCapsTheResponseBody) {
  testing_support::TempDir dir;
  auto cert = testing_support::MakeCertificate(dir, "h3.test");
  ASSERT_TRUE(cert);
  auto handler = [](const Request& req) {
    Response resp;
    resp.Status = 200;
    resp.Headers.push_back({"content-type", "text/plain"});
    // The path selects the size: "/abc" has 4 characters and gives "bbbb", while "/big" gives
    // 65536 bytes, exactly one over the default cap.
    const size_t n = req.Path == "/big" ? kMaxBody + 1 : req.Path.size();
    resp.Body.assign(n, 'b');
    return resp;
  };
  auto serve = [handler](quic::ConnectionPtr c) { return Serve(std::move(c), handler); };
  testing_support::QuicServer server(*cert, testing_support::QuicServerConfig(*cert, {"h3"}), serve);
  ASSERT_TRUE(server.Ready());
  auto small = RunSync(get(server.Addr(), "/abc"));
  ASSERT_TRUE(small) << small.error().Message();
  EXPECT_EQ(small->Status, 200);
  EXPECT_EQ(std::string(small->Body.begin(), small->Body.end()), "bbbb");
  EXPECT_EQ(small->Headers, (std::vector<Header>{{"content-type", "text/plain"}}));
  auto big = RunSync(get(server.Addr(), "/big"));
  ASSERT_FALSE(big);
  // Compares with the sentinel, so this also holds RoundTrip to returning the error unwrapped.
  EXPECT_TRUE(big.error() == ErrBodyTooLarge) << big.error().Message();
}

}  // namespace
}  // namespace core::transport::http3
