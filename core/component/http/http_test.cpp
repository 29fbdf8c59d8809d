// The client against a stand-in tunnel: every HandleTcp call is recorded and answered by a
// small Beast server on the other end of a pipe (TLS on port 443, with a certificate the test
// adds to the trust pool).
#include "core/component/http/http.hpp"

#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include "core/common/base64/base64.hpp"
#include "core/common/net/pipe.hpp"
#include "core/common/net/stream.hpp"
#include "core/common/task/event.hpp"
#include "core/component/http/inner.hpp"
#include "core/component/http/url.hpp"
#include "core/component/tls/pool.hpp"
#include "testing/tls_server.hpp"

namespace core::component::http {
namespace {

namespace asio = boost::asio;
namespace ssl = boost::asio::ssl;
namespace bhttp = boost::beast::http;
namespace task = common::task;
using common::net::ConnPtr;
using namespace std::chrono_literals;

using Req = bhttp::request<bhttp::string_body>;
using Res = bhttp::response<bhttp::string_body>;

struct Seen {
  std::string address, host;
  Req request;

  // Every value of a header, by its name as sent.
  std::vector<std::string> values(std::string_view name) const {
    std::vector<std::string> out;
    for (const auto& f : request) {
      if (f.name_string() == name) out.emplace_back(f.value());
    }
    return out;
  }
  std::string one(std::string_view name) const {
    auto v = values(name);
    return v.size() == 1 ? v[0] : (v.empty() ? "<none>" : "<several>");
  }
};

Res reply(unsigned status, std::string body, std::vector<std::pair<std::string, std::string>> headers = {}) {
  Res r{static_cast<bhttp::status>(status), 11};
  for (auto& [k, v] : headers) r.set(k, v);
  r.body() = std::move(body);
  r.prepare_payload();
  return r;
}

// Answers nothing when the function gives no response: the client then waits.
using Answer = std::function<std::optional<Res>(const Seen&)>;

class FakeTunnel {
 public:
  explicit FakeTunnel(Answer answer) : answer_(std::move(answer)) {
    cert_ = testing_support::MakeCertificate(dir_, "secure.test");
    tls::ResetCertificate();
    if (cert_) (void)tls::AddCertificate(cert_->Pem());
    SetHandleTcp([this](std::string address, std::string host) -> Task<ConnPtr> {
      auto [client, server] = common::net::Pipe();
      sessions_.Add();
      task::Spawn(serve(server, address, host), "fake tunnel");
      co_return client;
    });
  }
  ~FakeTunnel() {
    SetHandleTcp(nullptr);
    sessions_.WaitBlocking();  // no session outlives the test
    tls::ResetCertificate();
  }

  std::vector<Seen> seen() const {
    std::lock_guard l(mu_);
    return seen_;
  }

 private:
  template <class Stream>
  Task<void> exchange(Stream& s, std::string address, std::string host) {
    boost::beast::flat_buffer buf;
    Seen seen{address, host, {}};
    auto [ec, n] = co_await bhttp::async_read(s, buf, seen.request, asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    {
      std::lock_guard l(mu_);
      seen_.push_back(seen);
    }
    auto res = answer_(seen);
    if (!res) {
      char byte;
      (void)co_await s.async_read_some(asio::buffer(&byte, 1), asio::as_tuple(asio::use_awaitable));
      co_return;
    }
    res->keep_alive(false);
    (void)co_await bhttp::async_write(s, *res, asio::as_tuple(asio::use_awaitable));
  }

  Task<void> serve(ConnPtr server, std::string address, std::string host) {
    if (!address.ends_with(":443")) {
      common::net::AsyncStream plain(server);
      co_await exchange(plain, address, host);
    } else {
      ssl::context ctx(ssl::context::tls_server);
      ctx.use_certificate_chain_file(cert_->CertFile);
      ctx.use_private_key_file(cert_->KeyFile, ssl::context::pem);
      ssl::stream<common::net::AsyncStream> s(common::net::AsyncStream(server), ctx);
      auto [ec] = co_await s.async_handshake(ssl::stream_base::server, asio::as_tuple(asio::use_awaitable));
      if (!ec) co_await exchange(s, address, host);
    }
    (void)server->Close();
    sessions_.Done();
  }

  Answer answer_;
  testing_support::TempDir dir_;
  std::optional<testing_support::Certificate> cert_;
  mutable std::mutex mu_;
  std::vector<Seen> seen_;
  task::WaitGroup sessions_;
};

Answer echo() {
  return [](const Seen& s) -> std::optional<Res> { return reply(200, std::string(s.request.target())); };
}

// One request and its whole body.
Result<std::pair<int, std::string>> fetch(std::string url, std::string method = "GET", Header header = {},
                                          std::optional<std::string> body = std::nullopt, task::Duration limit = 20s) {
  return task::RunSync([](std::string url, std::string method, Header header, std::optional<std::string> body,
                          task::Duration limit) -> Task<Result<std::pair<int, std::string>>> {
    auto [ctx, cancel] = Context::WithTimeout(Context::Background(), limit);
    auto resp = co_await HttpRequest(ctx, url, method, header, body);
    if (!resp) co_return Fail(resp.error());
    auto all = co_await ReadAll(**resp, 1 << 20);
    if (!all) co_return Fail(all.error());
    co_return std::pair{(*resp)->StatusCode, *all};
  }(url, method, header, body, limit));
}

TEST(HttpRequest, UserAgentRules) {
  FakeTunnel tunnel(echo());
  ASSERT_TRUE(fetch("http://a.test/none"));
  ASSERT_TRUE(fetch("http://a.test/exact", "GET", {{"User-Agent", {"curl/8"}}}));
  ASSERT_TRUE(fetch("http://a.test/lower", "GET", {{"user-agent", {"curl/8"}}}));
  ASSERT_TRUE(fetch("http://a.test/empty", "GET", {{"User-Agent", {}}}));
  auto seen = tunnel.seen();
  ASSERT_EQ(seen.size(), 4u);
  EXPECT_EQ(seen[0].one("User-Agent"), "vorla.zeph");
  EXPECT_EQ(seen[1].one("User-Agent"), "curl/8");
  EXPECT_EQ(seen[2].one("User-Agent"), "vorla.zeph") << "only the exact key keeps its value";
  EXPECT_EQ(seen[3].one("User-Agent"), "<none>") << "no values: no user agent at all";
}

// A request on a connection the caller opened: sent as it stands, the redirect not followed.
TEST(DoOn, OneRequestOnTheGivenConnection) {
  FakeTunnel tunnel([](const Seen&) -> std::optional<Res> { return reply(302, "", {{"Location", "/elsewhere"}}); });
  auto r = task::RunSync([]() -> Task<Result<std::pair<int, std::string>>> {
    std::string address = "a.test:80", host = "a.test";
    auto conn = co_await HandleTcp(std::move(address), std::move(host));
    std::string url = "http://a.test/q?dns=AA", method = "get";
    Header header{{"Accept", {"x/y"}}};
    auto resp = co_await DoOn(Context::Background(), conn, std::move(url), std::move(method), std::move(header));
    if (!resp) co_return Fail(resp.error());
    co_return std::pair{(*resp)->StatusCode, (*resp)->Get("Location")};
  }());
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(*r, (std::pair<int, std::string>{302, "/elsewhere"}));
  auto seen = tunnel.seen();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].request.method_string(), "GET");
  EXPECT_EQ(seen[0].request.target(), "/q?dns=AA");
  EXPECT_EQ(seen[0].one("Accept"), "x/y");
  EXPECT_EQ(seen[0].one("Host"), "a.test");
}

TEST(HttpRequest, MethodIsUpperCasedAndHeaderNamesCanonical) {
  FakeTunnel tunnel(echo());
  auto r = fetch("http://a.test/form", "post", {{"x-custom-header", {"one", "two"}}, {"CONTENT-TYPE", {"text/plain"}}},
                 "payload");
  ASSERT_TRUE(r) << r.error().Message();
  auto seen = tunnel.seen();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].request.method_string(), "POST");
  EXPECT_EQ(seen[0].values("X-Custom-Header"), (std::vector<std::string>{"one", "two"}));
  EXPECT_EQ(seen[0].one("Content-Type"), "text/plain");
  EXPECT_EQ(seen[0].request.body(), "payload");
}

TEST(HttpRequest, HttpsWithUserInfoSendsBasicAuthToTheBareHostOnPort443) {
  FakeTunnel tunnel(echo());
  auto r = fetch("https://alice:s%3Acret@secure.test/sub?x=1");
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->second, "/sub?x=1");
  auto seen = tunnel.seen();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].address, "secure.test:443");
  EXPECT_EQ(seen[0].host, "secure.test");
  EXPECT_EQ(seen[0].one("Authorization"),
            "Basic " + common::base64::Encode("alice:s:cret", common::base64::StdEncoding));
  EXPECT_EQ(seen[0].one("Host"), "secure.test");
}

TEST(HttpRequest, DefaultPortsAndIPv6Hosts) {
  FakeTunnel tunnel(echo());
  struct Case {
    std::string url, address, host, hostHeader;
  } cases[] = {
      {"http://a.test/x", "a.test:80", "a.test", "a.test"},
      {"http://a.test:8080/x", "a.test:8080", "a.test", "a.test:8080"},
      {"http://[::1]/x", "[::1]:80", "::1", "[::1]"},
      {"http://[2001:db8::1]:81/x", "[2001:db8::1]:81", "2001:db8::1", "[2001:db8::1]:81"},
      {"http://user@a.test", "a.test:80", "a.test", "a.test"},
  };
  for (const auto& c : cases) ASSERT_TRUE(fetch(c.url)) << c.url;
  auto seen = tunnel.seen();
  ASSERT_EQ(seen.size(), std::size(cases));
  for (size_t i = 0; i < seen.size(); ++i) {
    EXPECT_EQ(seen[i].address, cases[i].address) << cases[i].url;
    EXPECT_EQ(seen[i].host, cases[i].host) << cases[i].url;
    EXPECT_EQ(seen[i].one("Host"), cases[i].hostHeader) << cases[i].url;
  }
  EXPECT_EQ(seen[4].request.target(), "/");
  EXPECT_EQ(seen[4].one("Authorization"), "Basic " + common::base64::Encode("user:", common::base64::StdEncoding))
      << "an absent password counts as empty";
}

TEST(HttpRequest, TwoCallsAtOnceOpenTwoConnections) {
  FakeTunnel tunnel(echo());
  auto both = task::RunSync([]() -> Task<Result<std::pair<std::string, std::string>>> {
    auto one = [](std::string url) -> Task<Result<std::string>> {
      auto resp = co_await HttpRequest(Context::Background(), url, "GET");
      if (!resp) co_return Fail(resp.error());
      co_return co_await ReadAll(**resp, 1024);
    };
    auto ex = co_await asio::this_coro::executor;
    auto [order, e1, r1, e2, r2] =
        co_await asio::experimental::make_parallel_group(asio::co_spawn(ex, one("http://a.test/1"), asio::deferred),
                                                         asio::co_spawn(ex, one("http://a.test/2"), asio::deferred))
            .async_wait(asio::experimental::wait_for_all(), asio::use_awaitable);
    if (!r1) co_return Fail(r1.error());
    if (!r2) co_return Fail(r2.error());
    co_return std::pair{*r1, *r2};
  }());
  ASSERT_TRUE(both) << both.error().Message();
  EXPECT_EQ(both->first, "/1");
  EXPECT_EQ(both->second, "/2");
  EXPECT_EQ(tunnel.seen().size(), 2u) << "one tunnelled connection per call, each carrying one request";
}

// Credentials go on to the same host only, and never from https down to http.
TEST(HttpRequest, RedirectsCarryAuthorizationOnlyToTheSameHost) {
  FakeTunnel tunnel([](const Seen& s) -> std::optional<Res> {
    std::string target(s.request.target());
    if (target.starts_with("/to?")) return reply(302, "", {{"Location", target.substr(4)}});
    return reply(200, s.one("Authorization"));
  });
  struct Case {
    std::string url;
    bool keepsAuth;
  } cases[] = {
      {"http://u:p@a.test/to?/final", true},
      {"http://u:p@a.test/to?http://A.TEST/final", true},
      {"http://u:p@a.test/to?http://b.test/final", false},
      {"https://u:p@secure.test/to?http://secure.test/final", false},
      {"http://u:p@secure.test/to?https://secure.test/final", true},
  };
  for (const auto& c : cases) {
    auto r = fetch(c.url);
    ASSERT_TRUE(r) << c.url << ": " << r.error().Message();
    EXPECT_EQ(r->second != "<none>", c.keepsAuth) << c.url << " -> " << r->second;
  }
  // A header the caller set is dropped on the way to another host as well.
  auto r = fetch("http://a.test/to?http://b.test/final", "GET", {{"Authorization", {"Bearer t"}}});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->second, "<none>");
}

TEST(HttpRequest, RedirectsChangeMethodAndStopAfterTen) {
  FakeTunnel tunnel([](const Seen& s) -> std::optional<Res> {
    std::string target(s.request.target());
    if (target == "/see-other") return reply(303, "", {{"Location", "/done"}});
    if (target == "/temporary") return reply(307, "", {{"Location", "/done"}});
    if (target == "/loop") return reply(302, "", {{"Location", "/loop"}});
    if (target == "/no-location") return reply(302, "moved, somewhere");
    return reply(200, std::string(s.request.method_string()) + " " + s.request.body());
  });
  auto seeOther = fetch("http://a.test/see-other", "POST", {}, "data");
  ASSERT_TRUE(seeOther);
  EXPECT_EQ(seeOther->second, "GET ");
  auto temporary = fetch("http://a.test/temporary", "POST", {}, "data");
  ASSERT_TRUE(temporary);
  EXPECT_EQ(temporary->second, "POST data");
  auto noLocation = fetch("http://a.test/no-location");
  ASSERT_TRUE(noLocation);
  EXPECT_EQ(noLocation->first, 302) << "a redirect without Location is the answer";

  size_t before = tunnel.seen().size();
  auto loop = fetch("http://a.test/loop");
  ASSERT_FALSE(loop);
  EXPECT_EQ(loop.error().Message(), "Get \"http://a.test/loop\": stopped after 10 redirects");
  EXPECT_EQ(tunnel.seen().size() - before, 11u);
}

TEST(HttpRequest, ErrorsNeverShowCredentialsOrQueries) {
  FakeTunnel tunnel(echo());
  struct Case {
    std::string url, error;
  } cases[] = {
      {"ftp://u:secret@a.test/x?token=1", "Get \"ftp://a.test/x\": unsupported protocol scheme \"ftp\""},
      {"http://u:secret@[::1/x?token=1", ""},
      {"http:///nohost?token=1", "Get \"http:///nohost\": http: no Host in request URL"},
      {"http://u:secret@a.test:99999/?token=1", "Get \"http://a.test:99999/\": invalid port \":99999\" after host"},
  };
  for (const auto& c : cases) {
    auto r = fetch(c.url);
    ASSERT_FALSE(r) << c.url;
    const std::string& msg = r.error().Message();
    EXPECT_EQ(msg.find("secret"), std::string::npos) << msg;
    EXPECT_EQ(msg.find("token"), std::string::npos) << msg;
    if (!c.error.empty()) {
      EXPECT_EQ(msg, c.error);
    }
  }
  EXPECT_TRUE(tunnel.seen().empty()) << "nothing is dialed for a bad URL";

  auto badValue = fetch("http://a.test/", "GET", {{"X-Evil", {"a\r\nInjected: yes"}}});
  ASSERT_FALSE(badValue);
  EXPECT_EQ(badValue.error().Message(), "Get \"http://a.test/\": net/http: invalid header field value for \"X-Evil\"");
  auto badMethod = fetch("http://a.test/", "G ET");
  ASSERT_FALSE(badMethod);
  EXPECT_EQ(badMethod.error().Message(), "net/http: invalid method \"G ET\"");
}

TEST(HttpRequest, TheContextBoundsTheWholeExchange) {
  FakeTunnel tunnel([](const Seen&) -> std::optional<Res> { return std::nullopt; });
  auto r = fetch("http://a.test/slow", "GET", {}, std::nullopt, 200ms);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error() == common::errors::ErrDeadlineExceeded) << r.error().Message();
  EXPECT_EQ(r.error().Message(), "Get \"http://a.test/slow\": context deadline exceeded");
}

TEST(HttpRequest, BodyIsStreamedAndReadAllIsCapped) {
  const std::string big(300000, 'x');
  FakeTunnel tunnel([&](const Seen&) -> std::optional<Res> { return reply(404, big); });
  auto r = task::RunSync([]() -> Task<Result<std::vector<size_t>>> {
    auto resp = co_await HttpRequest(Context::Background(), "http://a.test/big", "GET");
    if (!resp) co_return Fail(resp.error());
    EXPECT_EQ((*resp)->StatusCode, 404) << "any status is handed back";
    EXPECT_EQ((*resp)->Status, "404 Not Found");
    EXPECT_EQ((*resp)->ContentLength, 300000u);
    std::vector<size_t> pieces;
    std::vector<uint8_t> buf(4096);
    for (;;) {
      auto n = co_await (*resp)->Read(buf);
      if (!n) {
        if (n.error() == common::errors::ErrEOF) break;
        co_return Fail(n.error());
      }
      pieces.push_back(*n);
    }
    co_return pieces;
  }());
  ASSERT_TRUE(r) << r.error().Message();
  size_t total = 0;
  for (size_t p : *r) {
    EXPECT_LE(p, 4096u);
    total += p;
  }
  EXPECT_EQ(total, big.size());

  auto capped = task::RunSync([]() -> Task<Result<std::string>> {
    auto resp = co_await HttpRequest(Context::Background(), "http://a.test/big", "GET");
    if (!resp) co_return Fail(resp.error());
    co_return co_await ReadAll(**resp, 1000);
  }());
  ASSERT_FALSE(capped);
  EXPECT_EQ(capped.error().Message(), "response body too large");
}

TEST(RedactURL, DropsUserInfoQueryAndFragment) {
  EXPECT_EQ(RedactURL("https://user:pw@h.test:8443/sub/x?token=1#frag"), "https://h.test:8443/sub/x");
  EXPECT_EQ(RedactURL("http://h.test/a@b?x"), "http://h.test/a@b");
  EXPECT_EQ(RedactURL("not a url?secret"), "not a url");
  EXPECT_EQ(RedactURL("http://p@ss@h.test"), "http://h.test");
}

}  // namespace
}  // namespace core::component::http
