// The mixed port end to end with curl and real origins: every proxy form curl speaks reaches
// a local server through the tunnel.
#include "core/listener/mixed/mixed.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <fstream>
#include <random>
#include <thread>

#include "core/adapter/adapter.hpp"
#include "core/adapter/outbound/direct.hpp"
#include "core/common/net/tcp.hpp"
#include "core/common/task/runtime.hpp"
#include "core/listener/auth.hpp"
#include "core/rules/parser.hpp"
#include "core/tunnel/tunnel.hpp"
#include "testing/http_server.hpp"
#include "testing/log_capture.hpp"
#include "testing/testing.hpp"

namespace core::listener::mixed {
namespace {

using namespace std::chrono_literals;
namespace task = common::task;

struct Run {
  int code = -1;
  std::string out;
};

// Runs a shell command line, with its standard output collected.
Run run(const std::string& cmd) {
  Run r;
  FILE* p = ::popen((cmd + " 2>/dev/null").c_str(), "r");
  if (!p) return r;
  std::array<char, 4096> buf;
  for (size_t n; (n = std::fread(buf.data(), 1, buf.size(), p)) > 0;) r.out.append(buf.data(), n);
  const int status = ::pclose(p);
  r.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return r;
}

class MixedPort : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(testing_support::RequireProgram("curl", "curl"));
    tunnel::Start();
    tunnel::UpdateProxies({{"DIRECT", adapter::NewProxy(adapter::outbound::NewDirect())}}, {});
    tunnel::UpdateRules({*rules::ParseRule("MATCH", "", "DIRECT", {}, nullptr)}, nullptr, {});
    auto l = Listener::New("127.0.0.1:0", tunnel::TCPIn(), {});
    ASSERT_TRUE(l) << l.error().Message();
    listener_ = *l;
    port_ = listener_->Address().substr(listener_->Address().rfind(':') + 1);
  }
  void TearDown() override {
    SetAuthenticator(nullptr);
    (void)listener_->Close();
    tunnel::UpdateRules({}, nullptr, {});
    tunnel::UpdateProxies({}, {});
  }
  std::string curl(const std::string& args) { return "curl -s -m 20 " + args; }

  std::shared_ptr<Listener> listener_;
  std::string port_;
};

TEST_F(MixedPort, EveryProxyFormFetches) {
  testing_support::HttpServer origin;
  origin.Route("/page", 200, "the page body");
  const std::string url = origin.Url("/page");
  const std::vector<std::string> forms = {
      "-x http://127.0.0.1:" + port_,   "-p -x http://127.0.0.1:" + port_,      "--socks4a 127.0.0.1:" + port_,
      "--socks4 127.0.0.1:" + port_,    "--socks5-hostname 127.0.0.1:" + port_, "-x socks5h://127.0.0.1:" + port_,
      "-x socks5://127.0.0.1:" + port_,
  };
  for (const auto& form : forms) {
    auto r = run(curl(form + " " + url));
    EXPECT_EQ(r.code, 0) << form;
    EXPECT_EQ(r.out, "the page body") << form;
  }
  EXPECT_EQ(origin.Hits("/page"), static_cast<int>(forms.size()));
}

TEST_F(MixedPort, CredentialsAreChecked) {
  testing_support::HttpServer origin;
  origin.Route("/p", 200, "ok");
  SetAuthenticator(component::auth::NewAuthenticator({{"alice", "s3cret"}}));
  const std::string url = origin.Url("/p");
  struct Case {
    std::string args, want;
  };
  const std::vector<Case> cases = {
      {"-o /dev/null -w '%{http_code}' -x http://127.0.0.1:" + port_, "407"},
      {"-o /dev/null -w '%{http_code}' -x http://alice:wrong@127.0.0.1:" + port_, "403"},
      {"-x http://alice:s3cret@127.0.0.1:" + port_, "ok"},
      {"-x socks5h://alice:s3cret@127.0.0.1:" + port_, "ok"},
  };
  testing_support::LogCapture log;
  for (const auto& c : cases) EXPECT_EQ(run(curl(c.args + " " + url)).out, c.want) << c.args;
  // A refused SOCKS login fails the transfer.
  EXPECT_NE(run(curl("-x socks5h://alice:wrong@127.0.0.1:" + port_ + " " + url)).code, 0);
  bool authLine = false;
  for (const auto& ev : log.Take()) authLine = authLine || ev.Payload.starts_with("Auth failed from 127.0.0.1:");
  EXPECT_TRUE(authLine);
}

// An origin that answers every POST with the size and MD5 of the body it received, however
// it was framed (a chunked body is reassembled first).
const char* kEchoOrigin = R"PY(
import hashlib, http.server, sys
class H(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    def do_POST(self):
        if "chunked" in self.headers.get("Transfer-Encoding", ""):
            body = b""
            while True:
                size = int(self.rfile.readline().split(b";")[0].strip(), 16)
                if size == 0:
                    while self.rfile.readline() not in (b"\r\n", b"\n", b""):
                        pass
                    break
                body += self.rfile.read(size)
                self.rfile.readline()
        else:
            body = self.rfile.read(int(self.headers.get("Content-Length", "0")))
        out = ("%d %s" % (len(body), hashlib.md5(body).hexdigest())).encode()
        self.send_response(200)
        self.send_header("Content-Length", str(len(out)))
        self.end_headers()
        self.wfile.write(out)
    def log_message(self, *a):
        pass
http.server.ThreadingHTTPServer(("127.0.0.1", int(sys.argv[1])), H).serve_forever()
)PY";

TEST_F(MixedPort, AChunkedPostArrivesIntact) {
  testing_support::TempDir dir;
  dir.Write("origin.py", kEchoOrigin);
  std::string body(1 << 20, '\0');
  std::mt19937 rng(3);
  for (auto& c : body) c = static_cast<char>(rng());
  dir.Write("body.bin", body);
  const uint16_t port = testing_support::FreePort();
  testing_support::Peer origin({"/usr/bin/python3", dir.Join("origin.py"), std::to_string(port)});
  ASSERT_TRUE(testing_support::WaitForPort(port));
  const std::string md5 = run("md5sum " + dir.Join("body.bin") + " | cut -d' ' -f1").out;
  auto r = run(curl("-x http://127.0.0.1:" + port_ + " -H 'Transfer-Encoding: chunked' --data-binary @" +
                    dir.Join("body.bin") + " http://127.0.0.1:" + std::to_string(port) + "/upload"));
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.out, "1048576 " + md5.substr(0, 32));
  // And with a length, on a connection curl keeps alive for a second request.
  r = run(curl("-x http://127.0.0.1:" + port_ + " --proxy-header 'Proxy-Connection: keep-alive' --data-binary @" +
               dir.Join("body.bin") + " http://127.0.0.1:" + std::to_string(port) + "/a --next -x http://127.0.0.1:" +
               port_ + " --data-binary x http://127.0.0.1:" + std::to_string(port) + "/b"));
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.out, "1048576 " + md5.substr(0, 32) + "1 9dd4e461268c8034f5c8564e155c67a6");
}

const char* kWebSocketEcho = R"PY(
import asyncio, sys, websockets
async def echo(ws, path=None):
    async for m in ws:
        await ws.send(m)
async def main():
    async with websockets.serve(echo, "127.0.0.1", int(sys.argv[1])):
        await asyncio.Future()
asyncio.run(main())
)PY";

TEST_F(MixedPort, AWebSocketUpgradeEchoes) {
  testing_support::TempDir dir;
  dir.Write("ws.py", kWebSocketEcho);
  if (run("/usr/bin/python3 -c 'import websockets'").code != 0) {
    GTEST_FAIL() << "python3-websockets is missing (package python3-websockets)";
  }
  const uint16_t port = testing_support::FreePort();
  testing_support::Peer ws({"/usr/bin/python3", dir.Join("ws.py"), std::to_string(port)});
  ASSERT_TRUE(testing_support::WaitForPort(port));
  auto reply = task::RunSync([](std::string proxyPort, uint16_t wsPort) -> task::Task<std::string> {
    namespace net = common::net;
    auto c = co_await net::DialTcp(task::Context::Background(),
                                   {*net::ParseIP("127.0.0.1"), static_cast<uint16_t>(std::stoi(proxyPort))});
    if (!c) co_return "dial failed";
    const std::string req = "GET http://127.0.0.1:" + std::to_string(wsPort) +
                            "/ HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(wsPort) +
                            "\r\nConnection: Upgrade\r\nUpgrade: websocket\r\nSec-WebSocket-Version: 13\r\n"
                            "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n";
    (void)co_await (*c)->Write(std::span(reinterpret_cast<const uint8_t*>(req.data()), req.size()));
    auto bc = net::NewBufferedConn(*c);
    (void)bc->SetReadDeadline(std::chrono::steady_clock::now() + 10s);
    std::string head;
    while (!head.ends_with("\r\n\r\n")) {
      auto b = co_await bc->ReadByte();
      if (!b) co_return "no upgrade reply: " + head;
      head.push_back(static_cast<char>(*b));
    }
    if (!head.starts_with("HTTP/1.1 101")) co_return head;
    // One masked text frame "hello", then its unmasked echo.
    const uint8_t mask[4] = {1, 2, 3, 4};
    std::vector<uint8_t> frame = {0x81, 0x85, 1, 2, 3, 4};
    const std::string text = "hello";
    for (size_t i = 0; i < text.size(); i++) frame.push_back(static_cast<uint8_t>(text[i]) ^ mask[i % 4]);
    (void)co_await bc->Write(frame);
    std::vector<uint8_t> echo(7);
    if (!co_await net::ReadFull(*bc, echo)) co_return "no echo";
    co_return std::string(echo.begin() + 2, echo.end());
  }(port_, port));
  EXPECT_EQ(reply, "hello");
}

TEST_F(MixedPort, HTTPEdgeCases) {
  testing_support::HttpServer origin;
  origin.Route("/x", 200, "x");
  // Origin form: 400. A port that is the scheme's default or not, either way it is kept.
  EXPECT_EQ(run(curl("-o /dev/null -w '%{http_code}' --request-target /x -x http://127.0.0.1:" + port_ + " " +
                     origin.Url("/x")))
                .out,
            "400");
  // A head that is not HTTP is answered 400 before the connection closes; a client that
  // connects and sends nothing before closing its side gets no reply.
  for (std::string sent : {"nonsense\r\n\r\n", ""}) {
    auto got = task::RunSync([](std::string port, std::string sent) -> task::Task<std::string> {
      namespace net = common::net;
      auto c = co_await net::DialTcp(task::Context::Background(),
                                     {*net::ParseIP("127.0.0.1"), static_cast<uint16_t>(std::stoi(port))});
      if (!c) co_return "dial failed";
      if (!sent.empty())
        (void)co_await (*c)->Write(std::span(reinterpret_cast<const uint8_t*>(sent.data()), sent.size()));
      (void)(*c)->CloseWrite();
      (void)(*c)->SetReadDeadline(std::chrono::steady_clock::now() + 10s);
      std::string reply;
      std::vector<uint8_t> buf(64);
      for (;;) {
        auto n = co_await (*c)->Read(buf);
        if (!n) co_return reply.substr(0, reply.find("\r\n")) + "|" + n.error().Message();
        reply.append(buf.begin(), buf.begin() + static_cast<ptrdiff_t>(*n));
      }
    }(port_, sent));
    EXPECT_EQ(got, sent.empty() ? "|EOF" : "HTTP/1.1 400 Bad Request|EOF") << sent;
  }
}

}  // namespace
}  // namespace core::listener::mixed
