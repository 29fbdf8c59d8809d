// The HTTP proxy listener over raw connections: keep-alive, the credential check and its
// cache, which port a plain request goes to, and forwarded bodies.
#include "core/listener/http/http.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "core/adapter/adapter.hpp"
#include "core/adapter/outbound/direct.hpp"
#include "core/common/net/tcp.hpp"
#include "core/common/task/runtime.hpp"
#include "core/listener/auth.hpp"
#include "core/listener/http/message.hpp"
#include "core/rules/parser.hpp"
#include "core/tunnel/statistic/manager.hpp"
#include "core/tunnel/tunnel.hpp"
#include "testing/http_server.hpp"
#include "testing/log_capture.hpp"

namespace core::listener::http {
namespace {

using namespace std::chrono_literals;
namespace task = common::task;

// Runs a real listener, the process-wide tunnel and a local origin server, so a request crosses
// the whole path. Tunnel rules, proxies and the authenticator are global state: tests using this
// fixture must not run side by side in one process.
class HTTPListener : public ::testing::Test {
 protected:
  void SetUp() override {
    tunnel::Start();
    tunnel::UpdateProxies({{"DIRECT", adapter::NewProxy(adapter::outbound::NewDirect())}}, {});
    tunnel::UpdateRules({*rules::ParseRule("MATCH", "", "DIRECT", {}, nullptr)}, nullptr, {});
    // Port 0 lets the system choose a free port, which dial reads back from Address(). The
    // credential check is on by default but passes everything until a test installs an
    // authenticator.
    auto l = Listener::New("127.0.0.1:0", tunnel::TCPIn(), {});
    ASSERT_TRUE(l);
    listener_ = *l;
    origin_.Route("/r", 200, "body");
  }
  void TearDown() override {
    // Left in place, the user list would make the next test's requests without credentials end in
    // 407.
    SetAuthenticator(nullptr);
    (void)listener_->Close();
    // Rules go before proxies, so that no rule names a proxy that has already been removed.
    tunnel::UpdateRules({}, nullptr, {});
    tunnel::UpdateProxies({}, {});
  }

  net::BufferedConnPtr dial() {
    auto a = *net::ParseAddrPort(listener_->Address());
    auto c = task::RunSync(net::DialTcp(task::Context::Background(), a));
    EXPECT_TRUE(c);
    return net::NewBufferedConn(*c);
  }
  // Sends one request and reads one response head and its body.
  std::pair<std::optional<Response>, std::string> ask(const net::BufferedConnPtr& c, const std::string& req) {
    // The coroutine takes the connection and the text by value, so its frame owns the bytes that
    // the write's span points to.
    return task::RunSync(
        [](net::BufferedConnPtr c, std::string req) -> task::Task<std::pair<std::optional<Response>, std::string>> {
          (void)co_await c->Write(std::span(reinterpret_cast<const uint8_t*>(req.data()), req.size()));
          (void)c->SetReadDeadline(std::chrono::steady_clock::now() + 10s);
          // ReadHead may buffer bytes beyond the head. The body must therefore be read through the
          // same buffered connection, and so must the next response.
          auto head = co_await ReadHead(*c, maxHeadSize);
          if (!head) co_return std::pair<std::optional<Response>, std::string>{};
          auto resp = ParseResponse(*head);
          if (!resp) co_return std::pair<std::optional<Response>, std::string>{};
          std::string body;
          // Only a Content-Length body is read. A response framed in another way comes back with
          // an empty body and its bytes still unread.
          if (auto it = resp->find(boost::beast::http::field::content_length); it != resp->end()) {
            std::vector<uint8_t> b(std::stoul(std::string(it->value())));
            if (!b.empty()) (void)co_await net::ReadFull(*c, b);
            body.assign(b.begin(), b.end());
          }
          co_return std::pair<std::optional<Response>, std::string>{std::move(*resp), body};
        }(c, req));
  }
  // Builds the absolute form a proxy expects. extra must consist of whole header lines, each with
  // its own CRLF, because the CRLF appended after it ends the head.
  std::string get(const std::string& extra = "", const std::string& url = "") {
    return "GET " + (url.empty() ? origin_.Url("/r") : url) + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + extra + "\r\n";
  }
  static bool closedByPeer(const net::BufferedConnPtr& c) {
    return task::RunSync([](net::BufferedConnPtr c) -> task::Task<bool> {
      (void)c->SetReadDeadline(std::chrono::steady_clock::now() + 5s);
      std::vector<uint8_t> b(16);
      // Only a clean end of stream counts: received data, a reset or the five-second deadline all
      // give false.
      auto n = co_await c->Read(b);
      co_return !n && n.error() == common::errors::ErrEOF;
    }(c));
  }

  testing_support::HttpServer origin_;
  std::shared_ptr<Listener> listener_;
};

TEST_F(HTTPListener, KeepAliveOnlyWithProxyConnection) {
  auto c = dial();
  auto [resp, body] = ask(c, get("Proxy-Connection: keep-alive\r\n"));
  ASSERT_TRUE(resp);
  EXPECT_EQ(body, "body");
  EXPECT_EQ((*resp)[boost::beast::http::field::connection], "keep-alive");
  EXPECT_EQ((*resp)[boost::beast::http::field::keep_alive], "timeout=4");
  // Still open: a second request is answered, and Connection alone does not keep it.
  auto [again, body2] = ask(c, get("Connection: keep-alive\r\n"));
  ASSERT_TRUE(again);
  EXPECT_EQ(body2, "body");
  EXPECT_EQ((*again)[boost::beast::http::field::connection], "close");
  // With keepAlive false, HandleConn leaves its loop and closes the connection, which the client
  // sees as end of stream.
  EXPECT_TRUE(closedByPeer(c));
}

// Forwarded bodies leave the tunnel's hands once the request head is sent: large ones arrive
// whole, one after another on a kept-alive connection, and each exchange's upstream connection
// ends with it (the tunnel keeps none of them).
TEST_F(HTTPListener, ForwardedBodiesArriveWholeAndEachUpstreamEnds) {
  std::string big(3 << 20, '\0');
  // The pattern repeats every 251 bytes, which no power-of-two block size is a multiple of. A lost
  // or repeated 4096-byte block shifts it by 80 places (4096 mod 251) and shows up in the
  // comparison.
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7 % 251);
  origin_.Route("/big", 200, big);
  auto c = dial();
  // The short body between the large ones exposes leftovers: a stray byte of one body would spoil
  // the head of the next response.
  for (const std::string path : {"/big", "/r", "/big"}) {
    auto [resp, body] = ask(c, get("Proxy-Connection: keep-alive\r\n", origin_.Url(path)));
    ASSERT_TRUE(resp) << path;
    // Compared inside EXPECT_TRUE so that a failure prints the size and not three megabytes of
    // content.
    EXPECT_TRUE(body == (path == "/r" ? "body" : big)) << path << ": " << body.size() << " bytes";
    EXPECT_EQ((*resp)[boost::beast::http::field::connection], "keep-alive") << path;
  }
  EXPECT_EQ(origin_.Hits("/big"), 2);
  auto live = [] { return tunnel::statistic::DefaultManager().Snapshot().Connections.size(); };
  // Connections leave the statistics some time after the response, hence up to five seconds of
  // polling. The client stays open until afterwards, so the count can reach zero only because the
  // exchanges ended their upstream connections.
  for (int i = 0; i < 100 && live() > 0; ++i) std::this_thread::sleep_for(50ms);
  EXPECT_EQ(live(), 0u);
  (void)c->Close();
}

TEST_F(HTTPListener, CredentialsOnOneConnectionAndTheCache) {
  // Takes effect on the running listener, since the authenticator is looked up for each request
  // that is checked.
  SetAuthenticator(component::auth::NewAuthenticator({{"alice", "s3cret"}}));
  auto c = dial();
  auto [first, b1] = ask(c, get("Proxy-Connection: keep-alive\r\n"));
  ASSERT_TRUE(first);
  EXPECT_EQ(first->result_int(), 407u);
  EXPECT_EQ((*first)[boost::beast::http::field::proxy_authenticate], "Basic");
  // alice:s3cret; later requests on the connection are not checked again.
  auto [second, b2] = ask(c, get("Proxy-Connection: keep-alive\r\nProxy-Authorization: Basic YWxpY2U6czNjcmV0\r\n"));
  ASSERT_TRUE(second);
  EXPECT_EQ(second->result_int(), 200u);
  // No credentials this time: the pass belongs to the connection, through the trusted flag in
  // HandleConn, and not to the request.
  auto [third, b3] = ask(c, get("Proxy-Connection: keep-alive\r\n"));
  ASSERT_TRUE(third);
  EXPECT_EQ(third->result_int(), 200u);

  // bob:pw is refused and the refusal cached, until a new user list is installed.
  testing_support::LogCapture log;
  // A fresh connection is needed, because the first one is already trusted and would accept bob's
  // credentials unchecked.
  auto other = dial();
  auto [refused, b4] = ask(other, get("Proxy-Connection: keep-alive\r\nProxy-Authorization: Basic Ym9iOnB3\r\n"));
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->result_int(), 403u);
  bool line = false;
  // The client's port differs from run to run, so only the text up to the colon is matched.
  for (const auto& ev : log.Take()) line = line || ev.Payload.starts_with("Auth failed from 127.0.0.1:");
  EXPECT_TRUE(line);
  // The cache remembers which authenticator it was filled for, and a new object empties it.
  // Otherwise the stored refusal of the same credential text would answer 403 again for up to 30
  // seconds.
  SetAuthenticator(component::auth::NewAuthenticator({{"alice", "s3cret"}, {"bob", "pw"}}));
  auto [accepted, b5] = ask(other, get("Proxy-Connection: keep-alive\r\nProxy-Authorization: Basic Ym9iOnB3\r\n"));
  ASSERT_TRUE(accepted);
  EXPECT_EQ(accepted->result_int(), 200u);
}

TEST_F(HTTPListener, ThePortOfAPlainRequest) {
  // Written ports are kept (a default one too), so the request reaches the origin's port; a
  // URL without a port goes to 80, where nothing listens here.
  const std::string port = std::to_string(origin_.Port());
  auto [kept, body] = ask(dial(), get("", "http://127.0.0.1:" + port + "/r"));
  ASSERT_TRUE(kept);
  EXPECT_EQ(body, "body");
  // From here on the address helpers are called directly, without any connection.
  Request req;
  req.method(boost::beast::http::verb::get);
  req.target("http://h.test:443/x");
  // A written 443 stays although the scheme is http; only a missing port is filled in with 80.
  EXPECT_EQ(upstreamAddress(req), "h.test:443");
  req.target("http://h.test/x");
  EXPECT_EQ(upstreamAddress(req), "h.test:80");
  req.target("http://[::1]:80/x");
  EXPECT_EQ(upstreamAddress(req), "[::1]:80");
  // The first 17 characters are exactly the request line with its CRLF: scheme and host are gone
  // and the path remains.
  EXPECT_EQ(originForm(req).substr(0, 17), "GET /x HTTP/1.1\r\n");
}

TEST(HTTPMessage, HopByHopHeadersGo) {
  Request req;
  req.set("Proxy-Connection", "keep-alive");
  // Connection lists further headers that concern this hop alone, so X-Secret has to go together
  // with it.
  req.set(boost::beast::http::field::connection, "X-Secret, close");
  req.set("X-Secret", "1");
  req.set(boost::beast::http::field::transfer_encoding, "chunked");
  req.set("X-Kept", "1");
  // Framing must be read before the removal, which takes Transfer-Encoding away; afterwards the
  // body would no longer be recognised as chunked.
  EXPECT_EQ(framingOf(req)->kind, BodyFraming::Chunked);
  removeHopByHopHeaders(req);
  EXPECT_EQ(req.count("X-Secret"), 0u);
  EXPECT_EQ(req.count(boost::beast::http::field::connection), 0u);
  EXPECT_EQ(req.count(boost::beast::http::field::transfer_encoding), 0u);
  EXPECT_EQ(req.count("Proxy-Connection"), 0u);
  EXPECT_EQ(req.count("X-Kept"), 1u);
}

}  // namespace
}  // namespace core::listener::http
