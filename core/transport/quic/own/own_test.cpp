#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <thread>

#include "core/transport/http3/conn.hpp"
#include "core/transport/quic/own/dial.hpp"
#include "testing/quic_server.hpp"
#include "testing/testing.hpp"

namespace core::transport::quic::own {
namespace {

using common::task::RunSync;
using namespace std::chrono_literals;

Config insecure() {
  Config cfg;
  cfg.NextProtos = {"h3"};
  cfg.ServerName = "h3.test";
  cfg.InsecureSkipVerify = true;
  cfg.HandshakeTimeout = 3s;
  return cfg;
}

// Debian's ngtcp2 example server (GnuTLS build) on 127.0.0.1 serving dir.
struct Ngtcp2Server {
  Ngtcp2Server(testing_support::TempDir& dir, const testing_support::Certificate& cert,
               std::vector<std::string> extra = {}) {
    std::vector<std::string> args = {"gtlsserver", "-q", "-d", dir.Path()};
    args.insert(args.end(), extra.begin(), extra.end());
    for (auto a : {std::string("127.0.0.1"), std::to_string(port), cert.KeyFile, cert.CertFile}) args.push_back(a);
    peer = std::make_unique<testing_support::Peer>(args);
  }
  const uint16_t port = testing_support::FreePort(true);
  std::unique_ptr<testing_support::Peer> peer;
  net::AddrPort Addr() const { return {net::IP(boost::asio::ip::address_v4::loopback()), port}; }
};

// g++ 12 wrongly reports Asio's coroutine frame allocator as mismatched in this coroutine.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
// state, when given, receives the connection's state once the response is in.
Task<Result<http3::Response>> fetch(net::AddrPort to, std::string path, Config cfg, ConnectionState* state = nullptr) {
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), 10s);
  auto c = co_await own::Dial(ctx, testing_support::QuicClientSocket(), to, cfg);
  cancel();
  if (!c) co_return Fail(c.error());
  if ((*c)->State().NegotiatedProtocol != "h3") co_return Fail(Error("alpn " + (*c)->State().NegotiatedProtocol));
  auto h = co_await http3::NewClientConn(*c);
  if (!h) co_return Fail(h.error());
  http3::Request req;
  req.Authority = "h3.test";
  req.Path = std::move(path);
  auto [rctx, rcancel] = Context::WithTimeout(Context::Background(), 20s);
  auto r = co_await (*h)->RoundTrip(rctx, std::move(req), 256 * 1024 * 1024);
  rcancel();
  if (state) *state = (*c)->State();
  (void)(*c)->CloseWithError(0, {});
  co_return r;
}
#pragma GCC diagnostic pop

// Fetches with retries while the server binds its socket.
Result<http3::Response> fetchWhenUp(Ngtcp2Server& s, const std::string& path, Config cfg = insecure(),
                                    ConnectionState* state = nullptr) {
  Result<http3::Response> r = Fail(Error("not tried"));
  for (int i = 0; i < 50; ++i) {
    r = RunSync(fetch(s.Addr(), path, cfg, state));
    if (r || !s.peer->Running() || !(r.error() == ErrHandshakeTimeout)) break;
    std::this_thread::sleep_for(100ms);
  }
  return r;
}

std::string pattern(size_t n) {
  std::string s(n, 'x');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + (i * 7 + i / 1000) % 26);
  return s;
}

// An HTTP/3 server on our engine answering every path with a body derived from it.
Task<void> serveCounting(ConnectionPtr c, http3::Handler handler, std::shared_ptr<std::atomic<uint64_t>> keyUpdates) {
  co_await http3::Serve(c, std::move(handler));
  keyUpdates->fetch_add(c->State().KeyUpdates);
}

// keyUpdates counts the key updates of its connections once each ends.
struct OurH3Server {
  explicit OurH3Server(const testing_support::Certificate& cert, bool retry = false, uint64_t keyUpdateInterval = 0) {
    auto cfg = testing_support::QuicServerConfig(cert, {"h3"});
    cfg.Allow0RTT = true;
    cfg.RequireAddressValidation = retry;
    cfg.Transport.KeyUpdateInterval = keyUpdateInterval;
    auto handler = [](const http3::Request& req) {
      http3::Response resp;
      resp.Status = 200;
      const std::string body = req.Path == "/big" ? pattern(3 * 1024 * 1024) : "path " + req.Path;
      resp.Body.assign(body.begin(), body.end());
      return resp;
    };
    auto serve = [handler, n = keyUpdates](ConnectionPtr c) { return serveCounting(std::move(c), handler, n); };
    server = std::make_unique<testing_support::QuicServer>(cert, cfg, serve);
  }
  std::shared_ptr<std::atomic<uint64_t>> keyUpdates = std::make_shared<std::atomic<uint64_t>>(0);
  std::unique_ptr<testing_support::QuicServer> server;
};

// Runs the ngtcp2 example client; its exit status, and its log in log (when given).
std::string runClient(const std::string& args, const std::string& log = "/dev/null") {
  return testing_support::CommandOutput("timeout 20 gtlsclient " + args + " >" + log + " 2>&1; echo rc=$?");
}

std::string slurp(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// Our client against the ngtcp2 example server over HTTP/3: small and large files, and each of
// the three cipher suites.
TEST(OwnQuic, FetchesFromNgtcp2Server) {
  ASSERT_TRUE(testing_support::RequireProgram("gtlsserver", "ngtcp2-server"));
  testing_support::TempDir dir;
  auto cert = testing_support::MakeCertificate(dir, "h3.test");
  ASSERT_TRUE(cert);
  const std::string small = pattern(20000), large = pattern(8 * 1024 * 1024 + 13);
  dir.Write("small.txt", small);
  dir.Write("large.bin", large);
  Ngtcp2Server server(dir, *cert);
  auto r = fetchWhenUp(server, "/small.txt");
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->Status, 200);
  EXPECT_EQ(std::string(r->Body.begin(), r->Body.end()), small);
  auto big = fetchWhenUp(server, "/large.bin");
  ASSERT_TRUE(big) << big.error().Message();
  EXPECT_TRUE(std::string(big->Body.begin(), big->Body.end()) == large) << big->Body.size();
}

// A server that checks the client's address with a Retry: ngtcp2's with -V, and ours, against
// both clients.
TEST(OwnQuic, Retry) {
  ASSERT_TRUE(testing_support::RequireProgram("gtlsserver", "ngtcp2-server"));
  ASSERT_TRUE(testing_support::RequireProgram("gtlsclient", "ngtcp2-client"));
  testing_support::TempDir dir;
  auto cert = testing_support::MakeCertificate(dir, "h3.test");
  ASSERT_TRUE(cert);
  dir.Write("r.txt", "after retry");
  {
    Ngtcp2Server server(dir, *cert, {"-V"});
    auto r = fetchWhenUp(server, "/r.txt");
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_EQ(std::string(r->Body.begin(), r->Body.end()), "after retry");
  }
  OurH3Server ours(*cert, true);
  ASSERT_TRUE(ours.server->Ready());
  const std::string log = dir.Join("retry.log");
  EXPECT_EQ(runClient("--exit-on-all-streams-close --no-http-dump --download=" + dir.Path() + " 127.0.0.1 " +
                          std::to_string(ours.server->Addr().port) + " https://h3.test/checked",
                      log),
            "rc=0\n");
  EXPECT_EQ(slurp(dir.Join("checked")), "path /checked");
  EXPECT_NE(slurp(log).find("type=Retry"), std::string::npos);
  auto mine = RunSync(fetch(ours.server->Addr(), "/mine", insecure()));
  ASSERT_TRUE(mine) << mine.error().Message();
  EXPECT_EQ(std::string(mine->Body.begin(), mine->Body.end()), "path /mine");
}

TEST(OwnQuic, EachCipherSuite) {
  ASSERT_TRUE(testing_support::RequireProgram("gtlsserver", "ngtcp2-server"));
  testing_support::TempDir dir;
  auto cert = testing_support::MakeCertificate(dir, "h3.test");
  ASSERT_TRUE(cert);
  dir.Write("a.txt", "suite");
  for (const char* suite : {"AES-128-GCM", "AES-256-GCM", "CHACHA20-POLY1305"}) {
    Ngtcp2Server server(dir, *cert, {std::string("--ciphers=NORMAL:-VERS-ALL:+VERS-TLS1.3:-CIPHER-ALL:+") + suite});
    auto r = fetchWhenUp(server, "/a.txt");
    ASSERT_TRUE(r) << suite << ": " << r.error().Message();
    EXPECT_EQ(std::string(r->Body.begin(), r->Body.end()), "suite") << suite;
  }
}

// The ngtcp2 example client against our server: a download, then a resumed session with its
// request in 0-RTT, a key update in the middle of a larger download, and each cipher suite.
TEST(OwnQuic, Ngtcp2ClientAgainstOurServer) {
  ASSERT_TRUE(testing_support::RequireProgram("gtlsclient", "ngtcp2-client"));
  testing_support::TempDir dir;
  auto cert = testing_support::MakeCertificate(dir, "h3.test");
  ASSERT_TRUE(cert);
  OurH3Server ours(*cert);
  ASSERT_TRUE(ours.server->Ready());
  const auto port = std::to_string(ours.server->Addr().port);
  const std::string common = "--exit-on-all-streams-close --no-http-dump --download=" + dir.Path() +
                             " --session-file=" + dir.Join("session") + " --tp-file=" + dir.Join("tp") + " 127.0.0.1 " +
                             port + " ";
  EXPECT_EQ(runClient("-q " + common + "https://h3.test/first"), "rc=0\n");
  EXPECT_EQ(slurp(dir.Join("first")), "path /first");
  EXPECT_EQ(runClient(common + "https://h3.test/second", dir.Join("second.log")), "rc=0\n");
  EXPECT_EQ(slurp(dir.Join("second")), "path /second");
  const std::string resumed = slurp(dir.Join("second.log"));
  EXPECT_NE(resumed.find("type=0RTT"), std::string::npos) << "no 0-RTT packet sent";
  EXPECT_EQ(resumed.find("Early data was rejected by server"), std::string::npos);
  EXPECT_EQ(runClient("-q --key-update=1ms " + common + "https://h3.test/big"), "rc=0\n");
  EXPECT_TRUE(slurp(dir.Join("big")) == pattern(3 * 1024 * 1024));
  for (const char* suite : {"AES-128-GCM", "AES-256-GCM", "CHACHA20-POLY1305"}) {
    const std::string ciphers = std::string("--ciphers=NORMAL:-VERS-ALL:+VERS-TLS1.3:-CIPHER-ALL:+") + suite + " ";
    EXPECT_EQ(runClient(ciphers + "-q --exit-on-all-streams-close --download=" + dir.Path() + " 127.0.0.1 " + port +
                        " https://h3.test/" + suite),
              "rc=0\n")
        << suite;
    EXPECT_EQ(slurp(dir.Join(suite)), std::string("path /") + suite);
  }
}

// Key updates of our own, as often as allowed (every 16 packets, three probe timeouts apart): our
// client fetching from the ngtcp2 server, the ngtcp2 client fetching from our server, and ours
// against ours; the peer follows and the bodies arrive whole.
TEST(OwnQuic, OurKeyUpdates) {
  ASSERT_TRUE(testing_support::RequireProgram("gtlsserver", "ngtcp2-server"));
  ASSERT_TRUE(testing_support::RequireProgram("gtlsclient", "ngtcp2-client"));
  testing_support::TempDir dir;
  auto cert = testing_support::MakeCertificate(dir, "h3.test");
  ASSERT_TRUE(cert);
  const std::string large = pattern(4 * 1024 * 1024 + 7);
  dir.Write("large.bin", large);
  auto cfg = insecure();
  cfg.Transport.KeyUpdateInterval = 16;
  {
    Ngtcp2Server server(dir, *cert);
    ConnectionState st;
    auto r = fetchWhenUp(server, "/large.bin", cfg, &st);
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_TRUE(std::string(r->Body.begin(), r->Body.end()) == large) << r->Body.size();
    EXPECT_GE(st.KeyUpdates, 1u);
  }
  OurH3Server ours(*cert, false, 16);
  ASSERT_TRUE(ours.server->Ready());
  EXPECT_EQ(runClient("-q --exit-on-all-streams-close --no-http-dump --download=" + dir.Path() + " 127.0.0.1 " +
                      std::to_string(ours.server->Addr().port) + " https://h3.test/big"),
            "rc=0\n");
  EXPECT_TRUE(slurp(dir.Join("big")) == pattern(3 * 1024 * 1024));
  ConnectionState st;
  auto mine = RunSync(fetch(ours.server->Addr(), "/big", cfg, &st));
  ASSERT_TRUE(mine) << mine.error().Message();
  EXPECT_TRUE(std::string(mine->Body.begin(), mine->Body.end()) == pattern(3 * 1024 * 1024));
  EXPECT_GE(st.KeyUpdates, 1u);
  // The server counts its connections' updates as each ends.
  for (int i = 0; i < 100 && ours.keyUpdates->load() < 2; ++i) std::this_thread::sleep_for(50ms);
  EXPECT_GE(ours.keyUpdates->load(), 2u);
}

}  // namespace
}  // namespace core::transport::quic::own
