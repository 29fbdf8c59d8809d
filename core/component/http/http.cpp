#include "core/component/http/http.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include "core/common/base64/base64.hpp"
#include "core/common/format/format.hpp"
#include "core/common/net/stream.hpp"
#include "core/common/utils/strings.hpp"
#include "core/component/http/inner.hpp"
#include "core/component/http/url.hpp"
#include "core/component/tls/handshake.hpp"

namespace core::component::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
namespace errors = common::errors;
namespace net = common::net;

namespace {

constexpr int kMaxRedirects = 10;
constexpr auto kTLSHandshakeTimeout = std::chrono::seconds(10);
constexpr auto kDelayRequestTimeout = std::chrono::seconds(30);
constexpr uint32_t kMaxHeaderBytes = 1 << 20;
constexpr std::string_view kDefaultUserAgent = "vorla.zeph";

bool isTokenByte(unsigned char c) {
  if (c >= '0' && c <= '9') return true;
  if ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

bool validToken(std::string_view s) {
  if (s.empty()) return false;
  for (unsigned char c : s) {
    if (!isTokenByte(c)) return false;
  }
  return true;
}

// No control bytes but tab: nothing that could end the header line early.
bool validHeaderValue(std::string_view v) {
  for (unsigned char c : v) {
    if ((c < 0x20 && c != '\t') || c == 0x7f) return false;
  }
  return true;
}

// Beast's end-of-stream conditions read as the kit's EOF errors.
Error fromBeast(const boost::system::error_code& ec) {
  if (ec == bhttp::error::end_of_stream) return errors::ErrEOF;
  if (ec == bhttp::error::partial_message) return errors::ErrUnexpectedEOF;
  return errors::FromErrorCode(ec);
}

struct Request {
  std::string method;
  RequestURL url;
  Header header;  // canonical names, as sent
  std::optional<std::string> body;
};

// "Get", "Post": how a failed request is named in its error.
std::string opName(const std::string& method) {
  return method.substr(0, 1) + common::utils::ToLowerASCII(method.size() > 1 ? method.substr(1) : "");
}

Error requestError(const Request& req, const Error& e) {
  return Errorf("%s %q: %w", opName(req.method), RedactURL(req.url.Text), e);
}

void setBasicAuth(Header& h, const std::string& user, const std::string& password) {
  h["Authorization"] = {"Basic " + common::base64::Encode(user + ":" + password, common::base64::StdEncoding)};
}

}  // namespace

bool ValidHeaderName(std::string_view name) { return validToken(name); }

std::string CanonicalHeaderKey(std::string_view name) {
  if (!validToken(name)) return std::string(name);
  std::string out(name);
  bool up = true;
  for (char& c : out) {
    if (up && c >= 'a' && c <= 'z')
      c = static_cast<char>(c - 'a' + 'A');
    else if (!up && c >= 'A' && c <= 'Z')
      c = static_cast<char>(c - 'A' + 'a');
    up = c == '-';
  }
  return out;
}

struct Response::Body {
  Body(net::ConnPtr c, Context x) : conn(c), stream(std::move(c)), ctx(std::move(x)) {}

  net::ConnPtr conn;
  net::AsyncStream stream;
  beast::flat_buffer buffer;
  std::optional<bhttp::response_parser<bhttp::buffer_body>> parser;
  Context ctx;
  bool closed = false;

  bhttp::response_parser<bhttp::buffer_body>& newParser() {
    parser.emplace();
    parser->body_limit(boost::none);  // the caller decides how much to read
    parser->header_limit(kMaxHeaderBytes);
    return *parser;
  }
};

Response::Response(std::unique_ptr<Body> body) : body_(std::move(body)) {}
Response::~Response() { Close(); }

std::string Response::Get(std::string_view name) const {
  auto it = Headers.find(CanonicalHeaderKey(name));
  return it == Headers.end() || it->second.empty() ? std::string() : it->second.front();
}

void Response::Close() {
  if (body_->closed) return;
  body_->closed = true;
  (void)body_->conn->Close();
}

std::optional<net::ConnPtr> Response::Reuse() {
  auto& b = *body_;
  // Bytes read past this reply would belong to nothing: such a connection is not handed on.
  if (b.closed || !b.parser || !b.parser->is_done() || !b.parser->keep_alive() || b.buffer.size() != 0) {
    return std::nullopt;
  }
  b.closed = true;
  return b.conn;
}

namespace {

Task<Result<size_t>> readBody(Response::Body* b, std::span<uint8_t> buf) {
  auto& p = *b->parser;
  for (;;) {
    p.get().body().data = buf.data();
    p.get().body().size = buf.size();
    auto [ec, n] = co_await bhttp::async_read_some(b->stream, b->buffer, p, asio::as_tuple(asio::use_awaitable));
    (void)n;
    size_t got = buf.size() - p.get().body().size;
    p.get().body().data = nullptr;
    if (got > 0) co_return got;
    if (ec && ec != bhttp::error::need_buffer) co_return Fail(fromBeast(ec));
    if (p.is_done()) co_return Fail(errors::ErrEOF);
  }
}

}  // namespace

Task<Result<size_t>> Response::Read(std::span<uint8_t> buf) {
  if (body_->closed) co_return Fail(errors::ErrClosed);
  if (body_->parser->is_done()) co_return Fail(errors::ErrEOF);
  if (buf.empty()) co_return size_t{0};
  co_return co_await common::task::WithContext(body_->ctx, readBody(body_.get(), buf));
}

Task<Result<std::string>> ReadAll(Response& resp, size_t limit) {
  std::string out;
  std::vector<uint8_t> buf(64 * 1024);
  for (;;) {
    auto n = co_await resp.Read(buf);
    if (!n) {
      if (n.error() == errors::ErrEOF) co_return out;
      co_return Fail(n.error());
    }
    if (*n > limit - out.size()) co_return Fail("response body too large");
    out.append(reinterpret_cast<const char*>(buf.data()), *n);
  }
}

Task<Result<std::string>> ReadAllOK(Response& resp, size_t limit) {
  if (resp.StatusCode != 200)
    co_return Fail(Sprintf("%s %q: bad status: %s", opName(resp.Method), resp.URL, resp.Status));
  co_return co_await ReadAll(resp, limit);
}

namespace {

// TLS with the core's trusted roots and the host's name checked; conn is closed on failure.
Task<Result<net::ConnPtr>> secure(Context ctx, net::ConnPtr conn, std::string host) {
  auto cfg = component::tls::NewClientConfig(std::move(host), false, "");
  if (!cfg) {
    (void)conn->Close();
    co_return Fail(cfg.error());
  }
  const component::tls::ConfigPtr settings = *cfg;
  auto t = co_await component::tls::HandshakeClient(ctx, conn, *settings, "", kTLSHandshakeTimeout);
  if (!t) {
    (void)conn->Close();
    co_return Fail(t.error());
  }
  co_return net::ConnPtr(*t);
}

// A connection for url: dialed, inside TLS for "https".
Task<Result<net::ConnPtr>> connect(Context ctx, RequestURL url, DialFunc dial) {
  auto dialed = co_await dial(ctx, url.DialAddress(), url.Host);
  if (!dialed) co_return Fail(dialed.error());
  if (!url.TLS()) co_return *dialed;
  co_return co_await secure(ctx, *dialed, url.Host);
}

// Writes req on b's connection and reads the response header (interim replies skipped). The
// caller awaits it at once and keeps b and req alive.
Task<Status> exchange(Response::Body* b, const Request& req) {
  bhttp::request<bhttp::string_body> out;
  out.method_string(req.method);
  out.target(req.url.Target);
  out.version(11);
  out.set(bhttp::field::host, req.url.HostHeader);
  for (const auto& [name, values] : req.header) {
    for (const auto& v : values) out.insert(name, v);
  }
  if (req.body) {
    out.body() = *req.body;
    out.content_length(req.body->size());
  } else if (req.method == "POST" || req.method == "PUT" || req.method == "PATCH") {
    out.content_length(0);
  }
  if (auto [ec, n] = co_await bhttp::async_write(b->stream, out, asio::as_tuple(asio::use_awaitable)); ec) {
    co_return Fail(fromBeast(ec));
  }
  // Interim replies (100 Continue and the like) come before the real one; skip them.
  for (;;) {
    auto& p = b->newParser();
    if (req.method == "HEAD") p.skip(true);
    if (auto [ec, n] = co_await bhttp::async_read_header(b->stream, b->buffer, p, asio::as_tuple(asio::use_awaitable));
        ec) {
      co_return Fail(fromBeast(ec));
    }
    unsigned code = p.get().result_int();
    if (code >= 100 && code < 200 && code != 101) continue;
    co_return Status{};
  }
}

void describe(Response& resp, const Response::Body& b, const Request& req) {
  const auto& head = b.parser->get();
  resp.StatusCode = static_cast<int>(head.result_int());
  resp.Status = std::to_string(head.result_int());
  if (!head.reason().empty()) resp.Status += " " + std::string(head.reason());
  for (const auto& f : head) resp.Headers[CanonicalHeaderKey(f.name_string())].emplace_back(f.value());
  if (auto len = b.parser->content_length()) resp.ContentLength = *len;
  resp.URL = RedactURL(req.url.Text);
  resp.Method = req.method;
}

// Writes the request on conn and reads the response header; the response owns conn. The
// caller awaits it at once and keeps req alive.
Task<Result<ResponsePtr>> respondOn(Context ctx, net::ConnPtr conn, const Request& req) {
  auto body = std::make_unique<Response::Body>(std::move(conn), ctx);
  Response::Body* b = body.get();
  auto resp = std::make_unique<Response>(std::move(body));  // closes the connection on every way out
  if (auto st = co_await exchange(b, req); !st) co_return Fail(st.error());
  describe(*resp, *b, req);
  co_return resp;
}

// One exchange on a connection of its own: dial, TLS, request, response header.
Task<Result<ResponsePtr>> roundTrip(Context ctx, const Request& req, const DialFunc& dial) {
  auto conn = co_await connect(ctx, req.url, dial);
  if (!conn) co_return Fail(conn.error());
  co_return co_await respondOn(ctx, *conn, req);
}

bool isRedirect(int code) { return code == 301 || code == 302 || code == 303 || code == 307 || code == 308; }

// The request of the next hop: 301, 302 and 303 turn other methods into a GET without body;
// credentials do not travel to another host or from https down to http.
Request nextHop(const Request& req, int code, RequestURL next) {
  Request n = req;
  if ((code == 301 || code == 302 || code == 303) && req.method != "GET" && req.method != "HEAD") {
    n.method = "GET";
    n.body.reset();
    n.header.erase("Content-Type");
    n.header.erase("Content-Length");
  }
  if (!common::utils::EqualFoldASCII(req.url.Host, next.Host) || (req.url.TLS() && !next.TLS())) {
    for (const char* sensitive : {"Authorization", "Www-Authenticate", "Cookie", "Cookie2"}) n.header.erase(sensitive);
  }
  if (next.User && !n.header.count("Authorization")) setBasicAuth(n.header, *next.User, next.Password);
  n.url = std::move(next);
  return n;
}

Task<Result<ResponsePtr>> follow(Context ctx, Request req, DialFunc dial) {
  for (int redirects = 0;; ++redirects) {
    auto resp = co_await roundTrip(ctx, req, dial);
    if (!resp) co_return Fail(requestError(req, resp.error()));
    int code = (*resp)->StatusCode;
    std::string location = (*resp)->Get("Location");
    if (!isRedirect(code) || location.empty()) co_return resp;
    (*resp)->Close();
    auto next = ResolveRedirect(req.url, location);
    if (!next) co_return Fail(requestError(req, next.error()));
    Request hop = nextHop(req, code, std::move(*next));
    if (redirects == kMaxRedirects) co_return Fail(requestError(hop, Error("stopped after 10 redirects")));
    req = std::move(hop);
  }
}

}  // namespace

namespace {

// A checked request: method and header names valid, the default agent and the URL's user set.
Result<Request> newRequest(const std::string& url, const std::string& method, const Header& header,
                           std::optional<std::string> body) {
  Request req;
  req.method = method.empty() ? "GET" : common::utils::ToUpperASCII(method);
  if (!validToken(req.method)) return Fail(Sprintf("net/http: invalid method %q", req.method));
  auto u = ParseRequestURL(url);
  if (!u) {
    if (u.error() == ErrMalformedURL) return Fail(u.error());
    req.url.Text = url;
    return Fail(requestError(req, u.error()));
  }
  req.url = std::move(*u);
  req.body = std::move(body);
  for (const auto& [name, values] : header) {
    std::string key = CanonicalHeaderKey(name);
    if (!validToken(key))
      return Fail(requestError(req, Error(Sprintf("net/http: invalid header field name %q", name))));
    if (key == "Host") continue;  // the URL names the host
    for (const auto& v : values) {
      if (!validHeaderValue(v)) {
        return Fail(requestError(req, Error(Sprintf("net/http: invalid header field value for %q", key))));
      }
      req.header[key].push_back(v);
    }
  }
  // Only the exact key "User-Agent" keeps the caller's value; "user-agent" is replaced.
  if (!header.count("User-Agent")) req.header["User-Agent"] = {std::string(kDefaultUserAgent)};
  if (req.url.User) setBasicAuth(req.header, *req.url.User, req.url.Password);
  return req;
}

// The context's own error, when it ended the request, still says which request it was.
Error endedBy(Context ctx, const Request& req, const Error& e) {
  if (ctx.Err() && e == *ctx.Err()) return requestError(req, e);
  return e;
}

// One request of a delay test on the test's connection, with a limit of its own.
Task<Status> timedExchange(Context ctx, Response::Body* b, const Request& req) {
  auto [rctx, cancel] = Context::WithTimeout(ctx, kDelayRequestTimeout);
  auto st = co_await common::task::WithContext(rctx, exchange(b, req));
  cancel();
  if (!st && ctx.Err()) co_return Fail(*ctx.Err());
  co_return st;
}

Task<Result<common::clock::Duration>> measure(Context ctx, Request req, DialFunc dial, bool unified) {
  const auto start = common::clock::Now();
  auto dialed = co_await dial(ctx, req.url.DialAddress(), req.url.Host);
  if (!dialed) co_return Fail(dialed.error());  // the dial's error as it is, not the request's
  net::ConnPtr conn = *dialed;
  if (req.url.TLS()) {
    auto t = co_await secure(ctx, conn, req.url.Host);
    if (!t) co_return Fail(requestError(req, t.error()));
    conn = *t;
  }
  Response::Body b(conn, ctx);
  struct closer {
    Response::Body& b;
    ~closer() { (void)b.conn->Close(); }
  } closeAtEnd{b};
  if (auto st = co_await timedExchange(ctx, &b, req); !st) co_return Fail(requestError(req, st.error()));
  if (!unified) co_return common::clock::Now() - start;
  // The second request reuses the kept connection; a server that would not keep it fails the
  // test, since the test has no other connection.
  if (!b.parser->get().keep_alive()) {
    co_return Fail(requestError(req, Error("server closed the connection after the first request")));
  }
  const auto again = common::clock::Now();
  if (auto st = co_await timedExchange(ctx, &b, req); !st) co_return Fail(requestError(req, st.error()));
  co_return common::clock::Now() - again;
}

}  // namespace

Task<Result<ResponsePtr>> Do(Context ctx, std::string url, std::string method, Header header,
                             std::optional<std::string> body, DialFunc dial) {
  auto req = newRequest(url, method, header, std::move(body));
  if (!req) co_return Fail(req.error());
  const Request shown{req->method, req->url, {}, std::nullopt};
  auto r = co_await common::task::WithContext(ctx, follow(ctx, std::move(*req), std::move(dial)));
  if (!r) co_return Fail(endedBy(ctx, shown, r.error()));
  co_return r;
}

Task<Result<ResponsePtr>> DoOn(Context ctx, net::ConnPtr conn, std::string url, std::string method, Header header,
                               std::optional<std::string> body) {
  auto req = newRequest(url, method, header, std::move(body));
  if (!req) {
    (void)conn->Close();
    co_return Fail(req.error());
  }
  co_return co_await common::task::WithContext(ctx, respondOn(ctx, std::move(conn), *req));
}

Task<Result<common::clock::Duration>> Delay(Context ctx, std::string url, DialFunc dial, bool unified) {
  auto req = newRequest(url, "HEAD", {}, std::nullopt);
  if (!req) co_return Fail(req.error());
  co_return co_await measure(std::move(ctx), std::move(*req), std::move(dial), unified);
}

Task<Result<ResponsePtr>> HttpRequest(Context ctx, std::string url, std::string method, Header header,
                                      std::optional<std::string> body) {
  DialFunc tunnel = [](Context, std::string address, std::string host) -> Task<Result<net::ConnPtr>> {
    co_return co_await HandleTcp(std::move(address), std::move(host));
  };
  co_return co_await Do(std::move(ctx), std::move(url), std::move(method), std::move(header), std::move(body),
                        std::move(tunnel));
}

}  // namespace core::component::http
