// The delay test's HTTP exchange: one connection dialed through the adapter under test, a
// HEAD request over it (inside TLS for https), no redirects followed.
#include <algorithm>
#include <chrono>

#include <boost/asio/as_tuple.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/url/parse.hpp>

#include "core/adapter/adapter.hpp"
#include "core/common/clock/clock.hpp"
#include "core/common/format/format.hpp"
#include "core/common/net/stream.hpp"
#include "core/component/http/url.hpp"
#include "core/component/tls/conn.hpp"

namespace core::adapter {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace tls = component::tls;
namespace urls = boost::urls;

namespace {

constexpr auto requestTimeout = std::chrono::seconds(30);
constexpr auto tlsHandshakeTimeout = std::chrono::seconds(10);

// What a test sends: the URL's parts the request needs.
struct target {
  std::string host;        // without brackets, for TLS
  std::string hostHeader;  // host and explicit port as written, for the Host header
  std::string path;        // path and query, "/" when empty
  bool https = false;
};

Result<urls::url_view> parseURL(std::string_view rawURL) {
  auto u = urls::parse_uri_reference(rawURL);
  if (!u) return Fail(Errorf("parse %q: %s", component::http::RedactURL(rawURL), u.error().message()));
  return *u;
}

target targetOf(const urls::url_view& u) {
  target t;
  t.host = u.host_address();
  t.hostHeader = u.encoded_host_and_port();
  t.path = u.encoded_target();
  if (t.path.empty() || t.path.front() != '/') t.path.insert(0, "/");
  t.https = u.scheme_id() == urls::scheme::https;
  return t;
}

// Closes the connection when ctx ends, so that whatever waits on it returns at once.
[[nodiscard]] Context::Registration closeWhenDone(Context ctx, const net::ConnPtr& c) {
  return ctx.OnDone([c] { (void)c->Close(); });
}

// The failure of an I/O step: the context's error when it ended the step, else the step's own.
Error stepError(Context ctx, const boost::system::error_code& ec) {
  if (auto e = ctx.Err()) return *e;
  return common::errors::FromErrorCode(ec);
}

// One HEAD request and its response header; the response's keep-alive flag on success.
template <class Stream>
Task<Result<bool>> head(Stream& stream, beast::flat_buffer& buf, const target& t, Context ctx) {
  http::request<http::empty_body> req(http::verb::head, t.path, 11);
  req.set(http::field::host, t.hostHeader);
  auto [wec, wn] = co_await http::async_write(stream, req, asio::as_tuple(asio::use_awaitable));
  if (wec) co_return Fail(stepError(ctx, wec));
  http::response_parser<http::empty_body> parser;
  parser.skip(true);  // a reply to HEAD has no body, whatever its length header says
  auto [rec, rn] = co_await http::async_read(stream, buf, parser, asio::as_tuple(asio::use_awaitable));
  if (rec) co_return Fail(stepError(ctx, rec));
  co_return parser.get().keep_alive();
}

// The request of one test, with a limit of its own.
template <class Stream>
Task<Result<bool>> limitedHead(Stream& stream, beast::flat_buffer& buf, const target& t, Context parent,
                               const net::ConnPtr& c) {
  auto [ctx, cancel] = Context::WithTimeout(parent, requestTimeout);
  Result<bool> r = Fail(Error("not run"));
  {
    auto reg = closeWhenDone(ctx, c);
    r = co_await head(stream, buf, t, ctx);
  }  // unregistered before the cancel below, which would close the connection
  cancel();
  co_return r;
}

// Runs the requests of one test over stream: the start of the measured request on success.
template <class Stream>
Task<Result<common::clock::TimePoint>> exchange(Stream& stream, const target& t, Context ctx,
                                                const net::ConnPtr& c, common::clock::TimePoint start,
                                                bool unified) {
  beast::flat_buffer buf;
  auto first = co_await limitedHead(stream, buf, t, ctx, c);
  if (!first) co_return Fail(first.error());
  if (!unified) co_return start;
  // The second request reuses the kept connection; a server that would not keep it fails the
  // test, since the test has no other connection.
  if (!*first) co_return Fail(Error("server closed the connection after the first request"));
  const auto again = common::clock::Now();
  auto second = co_await limitedHead(stream, buf, t, ctx, c);
  if (!second) co_return Fail(second.error());
  co_return again;
}

// TLS with the core's trusted roots and the host's name checked, then the requests inside it.
Task<Result<common::clock::TimePoint>> overTLS(net::ConnPtr c, const target& t, Context ctx,
                                               common::clock::TimePoint start, bool unified) {
  tls::Config cfg;
  cfg.ServerName = t.host;
  auto tc = tls::Client(std::move(c), cfg);
  if (!tc) co_return Fail(tc.error());
  auto [hctx, cancel] = Context::WithTimeout(ctx, tlsHandshakeTimeout);
  auto hs = co_await (*tc)->Handshake(hctx);
  cancel();
  if (!hs) co_return Fail(hs.error());
  net::AsyncStream stream(*tc);
  co_return co_await exchange(stream, t, ctx, *tc, start, unified);
}

uint16_t delaySince(common::clock::TimePoint start) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(common::clock::Now() - start).count();
  // 0 stands for a failed test, so a quick success counts as 1; the value has 16 bits.
  return static_cast<uint16_t>(std::clamp<int64_t>(ms, 1, 0xFFFF));
}

}  // namespace

Result<MetadataPtr> urlToMetadata(std::string_view rawURL) {
  auto u = parseURL(rawURL);
  if (!u) return Fail(u.error());
  std::string port(u->port());
  if (port.empty()) {
    switch (u->scheme_id()) {
      case urls::scheme::http:
        port = "80";
        break;
      case urls::scheme::https:
        port = "443";
        break;
      default:
        return Fail(Errorf("%s scheme not Support", component::http::RedactURL(rawURL)));
    }
  }
  auto m = std::make_shared<Metadata>();
  m->Host = u->host_address();
  m->DstPort = std::move(port);
  return m;
}

Task<Result<uint16_t>> urlTest(Context callerCtx, constant::ProxyAdapter& adapter, std::string rawURL,
                               bool unified) {
  const Context ctx = callerCtx;
  auto meta = urlToMetadata(rawURL);
  if (!meta) co_return Fail(meta.error());
  const target t = targetOf(*parseURL(rawURL));

  const auto start = common::clock::Now();
  auto dialed = co_await adapter.DialContext(ctx, *meta, {});
  if (!dialed) co_return Fail(dialed.error());
  net::ConnPtr c = *dialed;
  struct closer {
    net::ConnPtr c;
    ~closer() { (void)c->Close(); }
  } closeAtEnd{c};

  Result<common::clock::TimePoint> measured = Fail(Error("not run"));
  if (t.https) {
    measured = co_await overTLS(c, t, ctx, start, unified);
  } else {
    net::AsyncStream stream(c);
    measured = co_await exchange(stream, t, ctx, c, start, unified);
  }
  if (!measured) co_return Fail(Errorf("Head %q: %w", rawURL, measured.error()));
  co_return delaySince(*measured);
}

}  // namespace core::adapter
