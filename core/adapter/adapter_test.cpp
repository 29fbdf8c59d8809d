#include "core/adapter/adapter.hpp"

#include <deque>
#include <functional>
#include <mutex>
#include <thread>

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/json/serialize.hpp>
#include <gtest/gtest.h>

#include "core/adapter/outbound/base.hpp"
#include "core/adapter/outbound/direct.hpp"
#include "core/adapter/outbound/reject.hpp"
#include "core/common/clock/clock.hpp"
#include "core/common/net/tcp.hpp"
#include "core/component/tls/pool.hpp"
#include "testing/testing.hpp"
#include "testing/tls_server.hpp"

namespace core::adapter {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
namespace tls = component::tls;
namespace clock = common::clock;
namespace task = common::task;
using namespace std::chrono_literals;

// One request as the test server saw it.
struct Seen {
  std::string method;
  std::string target;
  int nth = 0;  // 1 for the first request on its connection
};

// What the test server answers.
struct Reply {
  unsigned status = 204;
  std::string location;
  bool close = false;   // "Connection: close" and hang up after the reply
  bool silent = false;  // read the request and never answer
};

// An HTTP/1.1 server on 127.0.0.1 that records every request and lets the test decide each
// reply (the handler runs on the server's thread); with a TLS context it speaks HTTPS.
class TestServer {
 public:
  using Handler = std::function<Reply(const Seen&)>;
  explicit TestServer(Handler h, std::shared_ptr<ssl::context> tls = nullptr)
      : handler_(std::move(h)), tls_(std::move(tls)) {
    asio::ip::tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), 0);
    acceptor_.open(ep.protocol());
    acceptor_.bind(ep);
    acceptor_.listen();
    port_ = acceptor_.local_endpoint().port();
    asio::co_spawn(ioc_, accept(), asio::detached);
    thread_ = std::thread([this] { ioc_.run(); });
  }
  ~TestServer() {
    ioc_.stop();
    thread_.join();
  }
  uint16_t Port() const { return port_; }
  std::string Url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }
  std::vector<Seen> Requests() const {
    std::lock_guard l(mu_);
    return seen_;
  }

 private:
  asio::awaitable<void> serve(asio::ip::tcp::socket sock) {
    beast::tcp_stream plain(std::move(sock));
    plain.expires_after(30s);
    if (!tls_) co_return co_await serveHttp(plain);
    ssl::stream<beast::tcp_stream> stream(std::move(plain), *tls_);
    auto [ec] = co_await stream.async_handshake(ssl::stream_base::server, asio::as_tuple(asio::use_awaitable));
    if (!ec) co_await serveHttp(stream);
  }
  template <class Stream>
  asio::awaitable<void> serveHttp(Stream& stream) {
    beast::flat_buffer buf;
    for (int nth = 1;; ++nth) {
      http::request<http::empty_body> req;
      auto [ec, n] = co_await http::async_read(stream, buf, req, asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      Seen s{std::string(req.method_string()), std::string(req.target()), nth};
      {
        std::lock_guard l(mu_);
        seen_.push_back(s);
      }
      const Reply r = handler_(s);
      if (r.silent) {
        asio::steady_timer t(ioc_, 60s);
        co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
        co_return;
      }
      http::response<http::empty_body> res(static_cast<http::status>(r.status), 11);
      if (!r.location.empty()) res.set(http::field::location, r.location);
      res.keep_alive(!r.close);
      res.content_length(0);
      auto [wec, wn] = co_await http::async_write(stream, res, asio::as_tuple(asio::use_awaitable));
      if (wec || r.close) co_return;
    }
  }
  asio::awaitable<void> accept() {
    for (;;) {
      auto [ec, sock] = co_await acceptor_.async_accept(asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      asio::co_spawn(ioc_, serve(std::move(sock)), asio::detached);
    }
  }

  Handler handler_;
  std::shared_ptr<ssl::context> tls_;
  asio::io_context ioc_;
  asio::ip::tcp::acceptor acceptor_{ioc_};
  uint16_t port_ = 0;
  mutable std::mutex mu_;
  std::vector<Seen> seen_;
  std::thread thread_;
};

// An adapter that "takes" a programmed time to dial (by moving the test clock) and then
// connects to the test server, or fails.
class ClockedAdapter final : public outbound::Base {
 public:
  ClockedAdapter(clock::FakeClock& c, uint16_t port)
      : Base(outbound::BaseOption{.Name = "timed", .Type = constant::AdapterType::Socks5}), clock_(c), port_(port) {}

  // The next dials take these times; a negative one fails.
  void Plan(std::vector<int> ms) {
    std::lock_guard l(mu_);
    plan_.assign(ms.begin(), ms.end());
  }
  int Dials() const { return dials_.load(); }

  Task<Result<ConnPtr>> DialContext(Context ctx, MetadataPtr m, constant::DialOptions) override {
    ++dials_;
    lastTarget_ = m->RemoteAddress();
    int ms = 0;
    {
      std::lock_guard l(mu_);
      if (!plan_.empty()) {
        ms = plan_.front();
        plan_.pop_front();
      }
    }
    if (ms < 0) co_return Fail(Error("dial refused"));
    clock_.Advance(std::chrono::milliseconds(ms));
    auto c = co_await net::DialTcp(ctx, net::AddrPort{net::IPv4::loopback(), port_});
    if (!c) co_return Fail(c.error());
    co_return outbound::NewConn(std::move(*c), *this);
  }
  std::string lastTarget_;

 private:
  clock::FakeClock& clock_;
  uint16_t port_;
  std::mutex mu_;
  std::deque<int> plan_;
  std::atomic<int> dials_{0};
};

struct Fixture {
  clock::FakeClock fake;
  clock::ScopedClock use{fake};
  TestServer server;
  std::shared_ptr<ClockedAdapter> adapter;
  std::shared_ptr<Proxy> proxy;

  explicit Fixture(
      TestServer::Handler h = [](const Seen&) { return Reply{}; }, std::shared_ptr<ssl::context> tls = nullptr)
      : server(std::move(h), std::move(tls)) {
    fake.Set(clock::TimePoint{} + 24h, clock::WallTime{} + std::chrono::seconds(1709294400) + 500ms);
    adapter = std::make_shared<ClockedAdapter>(fake, server.Port());
    proxy = NewProxy(adapter);
  }
  Result<uint16_t> Test(const std::string& path, Context ctx = Context::Background()) {
    return task::RunSync(proxy->URLTest(ctx, server.Url(path)));
  }
  std::vector<uint16_t> Delays() const {
    std::vector<uint16_t> out;
    for (const auto& h : proxy->DelayHistory()) out.push_back(h.Delay);
    return out;
  }
};

TEST(Proxy, NewWrapperIsAliveWithNoHistory) {
  auto p = NewProxy(outbound::NewReject());
  EXPECT_TRUE(p->Alive());
  EXPECT_TRUE(p->DelayHistory().empty());
  EXPECT_EQ(p->LastDelay(), 65535);
  const std::string id(p->Adapter()->MarshalJSON().at("id").as_string());
  EXPECT_EQ(boost::json::serialize(p->MarshalJSON()),
            "{\"history\":[],\"id\":\"" + id +
                "\",\"name\":\"REJECT\",\"tfo\":false,\"type\":\"Reject\",\"udp\":true,\"xudp\":false}");
}

TEST(Proxy, JsonCarriesTheHistoryWithKeysAscending) {
  Fixture f;
  f.adapter->Plan({12});
  ASSERT_EQ(f.Test("/generate_204").value_or(0), 12);
  const std::string id(f.adapter->MarshalJSON().at("id").as_string());
  EXPECT_EQ(boost::json::serialize(f.proxy->MarshalJSON()),
            "{\"history\":[{\"time\":\"2024-03-01T12:00:00.512Z\",\"delay\":12}],\"id\":\"" + id +
                "\",\"name\":\"timed\",\"tfo\":false,\"type\":\"Socks5\",\"udp\":false,\"xudp\":false}");
}

TEST(Proxy, HistoryKeepsTheTenNewestTests) {
  Fixture f;
  f.adapter->Plan({1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11});
  for (int i = 1; i <= 11; ++i) ASSERT_EQ(f.Test("/").value_or(0), i);
  EXPECT_EQ(f.Delays(), (std::vector<uint16_t>{2, 3, 4, 5, 6, 7, 8, 9, 10, 11}));
  EXPECT_EQ(f.proxy->LastDelay(), 11);
  EXPECT_TRUE(f.proxy->Alive());
}

TEST(Proxy, FailureMarksDeadAndLastDelayUnknown) {
  Fixture f;
  f.adapter->Plan({40, 50, -1});
  ASSERT_TRUE(f.Test("/"));
  ASSERT_TRUE(f.Test("/"));
  EXPECT_EQ(f.proxy->LastDelay(), 50);
  auto failed = f.Test("/");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Message(), "dial refused");
  EXPECT_FALSE(f.proxy->Alive());
  EXPECT_EQ(f.proxy->LastDelay(), 65535);
  EXPECT_EQ(f.Delays(), (std::vector<uint16_t>{40, 50, 0}));
  // The next success revives it.
  ASSERT_TRUE(f.Test("/"));
  EXPECT_TRUE(f.proxy->Alive());
  EXPECT_EQ(f.proxy->LastDelay(), 1);
}

TEST(Proxy, QuickSuccessRecordsOneAndHugeDelaysSaturate) {
  Fixture f;
  f.adapter->Plan({0, 70000});
  // The test clock stands still: well under a millisecond. 0 would read as a failure.
  EXPECT_EQ(f.Test("/").value_or(0), 1);
  EXPECT_TRUE(f.proxy->Alive());
  EXPECT_EQ(f.proxy->LastDelay(), 1);
  EXPECT_EQ(f.Test("/").value_or(0), 65535);
  EXPECT_EQ(f.Delays(), (std::vector<uint16_t>{1, 65535}));
}

TEST(Proxy, AnyResponseCountsAndRedirectsAreNotFollowed) {
  Fixture f([](const Seen& s) {
    if (s.target == "/moved") return Reply{.status = 302, .location = "/elsewhere"};
    if (s.target == "/missing") return Reply{.status = 404};
    return Reply{};
  });
  f.adapter->Plan({5, 6});
  EXPECT_EQ(f.Test("/moved?x=1").value_or(0), 5);
  EXPECT_EQ(f.Test("/missing").value_or(0), 6);
  auto seen = f.server.Requests();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].method, "HEAD");
  EXPECT_EQ(seen[0].target, "/moved?x=1");
  EXPECT_EQ(seen[1].method, "HEAD");
  EXPECT_EQ(f.adapter->lastTarget_, "127.0.0.1:" + std::to_string(f.server.Port()));
}

TEST(Proxy, UrlTestThroughDirect) {
  clock::FakeClock still;  // a test that takes no time at all by this clock
  clock::ScopedClock use(still);
  TestServer server([](const Seen& s) {
    if (s.target == "/moved") return Reply{.status = 301, .location = "/next"};
    return Reply{};
  });
  auto direct = NewProxy(outbound::NewDirect());
  auto moved = task::RunSync(direct->URLTest(Context::Background(), server.Url("/moved")));
  ASSERT_TRUE(moved) << moved.error().Message();
  EXPECT_EQ(*moved, 1);  // under a millisecond, yet not a failure
  EXPECT_EQ(direct->LastDelay(), 1);
  EXPECT_TRUE(direct->Alive());
  auto seen = server.Requests();
  ASSERT_EQ(seen.size(), 1u);  // "/next" was not asked for
  EXPECT_EQ(seen[0].method, "HEAD");
  EXPECT_EQ(seen[0].target, "/moved");

  // A closed port: the dial fails, the proxy is marked dead.
  uint16_t closed = 0;
  {
    auto l = net::ListenTcp(net::AddrPort{net::IPv4::loopback(), 0});
    ASSERT_TRUE(l);
    closed = (*l)->LocalAddr().port;
  }
  auto refused =
      task::RunSync(direct->URLTest(Context::Background(), "http://127.0.0.1:" + std::to_string(closed) + "/"));
  ASSERT_FALSE(refused);
  EXPECT_FALSE(direct->Alive());
  EXPECT_EQ(direct->LastDelay(), 65535);
  ASSERT_EQ(direct->DelayHistory().size(), 2u);
  EXPECT_EQ(direct->DelayHistory()[1].Delay, 0);
}

TEST(Proxy, UnifiedDelayMeasuresTheSecondRequestAlone) {
  clock::FakeClock* fakeClock = nullptr;
  Fixture f([&](const Seen& s) {
    // The server "takes" 300 ms for a connection's first request and 7 ms for the next.
    fakeClock->Advance(s.nth == 1 ? 300ms : 7ms);
    if (s.target == "/close") return Reply{.close = true};
    return Reply{};
  });
  fakeClock = &f.fake;
  UnifiedDelay.store(true);
  f.adapter->Plan({50, 50});
  auto unified = f.Test("/");
  auto closed = f.Test("/close");
  UnifiedDelay.store(false);
  f.adapter->Plan({50});
  auto plain = f.Test("/");

  EXPECT_EQ(unified.value_or(0), 7);
  ASSERT_FALSE(closed);
  EXPECT_NE(closed.error().Message().find("server closed the connection"), std::string::npos);
  EXPECT_EQ(plain.value_or(0), 350);
  EXPECT_EQ(f.Delays(), (std::vector<uint16_t>{7, 0, 350}));
  auto seen = f.server.Requests();
  ASSERT_EQ(seen.size(), 4u);
  EXPECT_EQ(seen[1].nth, 2);  // the second request reused the connection
}

TEST(Proxy, UnknownSchemeFailsBeforeDialingAndIsRecorded) {
  Fixture f;
  auto r = task::RunSync(f.proxy->URLTest(Context::Background(), "ftp://a.example/file"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "ftp://a.example/file scheme not Support");
  EXPECT_EQ(f.adapter->Dials(), 0);
  EXPECT_FALSE(f.proxy->Alive());
  EXPECT_EQ(f.Delays(), std::vector<uint16_t>{0});
}

TEST(Proxy, TestEndsWithTheCallersContext) {
  Fixture f([](const Seen&) { return Reply{.silent = true}; });
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), 200ms);
  auto r = f.Test("/", ctx);
  cancel();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error() == common::errors::ErrDeadlineExceeded) << r.error().Message();
  EXPECT_FALSE(f.proxy->Alive());
}

// A certificate for "localhost" that the core's TLS clients trust while the object lives.
class TrustedLocalhost {
 public:
  TrustedLocalhost() {
    auto cert = testing_support::MakeCertificate(dir_, "localhost");
    if (!cert) return;
    if (auto st = tls::AddCertificate(cert->Pem()); !st) {
      ADD_FAILURE() << st.error().Message();
      return;
    }
    ctx = std::make_shared<ssl::context>(ssl::context::tls_server);
    ctx->use_certificate_chain_file(cert->CertFile);
    ctx->use_private_key_file(cert->KeyFile, ssl::context::pem);
  }
  ~TrustedLocalhost() { tls::ResetCertificate(); }
  std::shared_ptr<ssl::context> ctx;  // the server side

 private:
  testing_support::TempDir dir_;
};

TEST(Proxy, HttpsRunsTlsInsideTheProxiedConnectionAndChecksTheName) {
  TrustedLocalhost cert;
  ASSERT_TRUE(cert.ctx);
  Fixture f([](const Seen&) { return Reply{}; }, cert.ctx);
  const std::string port = std::to_string(f.server.Port());
  f.adapter->Plan({3, 4});
  auto ok = task::RunSync(f.proxy->URLTest(Context::Background(), "https://localhost:" + port + "/generate_204"));
  ASSERT_TRUE(ok) << ok.error().Message();
  EXPECT_EQ(*ok, 3);
  auto seen = f.server.Requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "HEAD");
  EXPECT_EQ(seen[0].target, "/generate_204");

  // The certificate names localhost, not the address.
  auto wrongName = task::RunSync(f.proxy->URLTest(Context::Background(), "https://127.0.0.1:" + port + "/"));
  ASSERT_FALSE(wrongName);
  EXPECT_FALSE(f.proxy->Alive());
  EXPECT_EQ(f.server.Requests().size(), 1u);
}

TEST(Proxy, HttpsAgainstAPlainServerFails) {
  Fixture f;
  auto r = task::RunSync(
      f.proxy->URLTest(Context::Background(), "https://localhost:" + std::to_string(f.server.Port()) + "/"));
  ASSERT_FALSE(r);
  EXPECT_FALSE(f.proxy->Alive());
  EXPECT_TRUE(f.server.Requests().empty());
}

TEST(Proxy, UrlToMetadata) {
  struct Case {
    std::string url, host, port;
  } cases[] = {
      {"http://a.example/x", "a.example", "80"},  {"https://a.example", "a.example", "443"},
      {"HTTPS://a.example/", "a.example", "443"}, {"http://[2001:db8::1]:8080/", "2001:db8::1", "8080"},
      {"ftp://a.example:21/", "a.example", "21"},
  };
  for (const auto& c : cases) {
    auto m = urlToMetadata(c.url);
    ASSERT_TRUE(m) << c.url;
    EXPECT_EQ((*m)->Host, c.host) << c.url;
    EXPECT_EQ((*m)->DstPort, c.port) << c.url;
    EXPECT_FALSE((*m)->DstIP);
    EXPECT_EQ((*m)->NetWork, constant::NetWork::TCP);
  }
  EXPECT_EQ(urlToMetadata("a.example").error().Message(), "a.example scheme not Support");
  // The delay test's address may carry a login or a token: error texts never show them.
  EXPECT_EQ(urlToMetadata("ftp://user:secret@a.example/f?token=x").error().Message(),
            "ftp://a.example/f scheme not Support");
  EXPECT_FALSE(urlToMetadata("http://a b/"));
}

}  // namespace
}  // namespace core::adapter
