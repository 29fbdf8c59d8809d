// The core's own HTTP/1.1 client. Every connection goes through the core's tunnel
// (HandleTcp), so these requests obey the rules like any other traffic; "https" runs TLS end
// to end with the server, checked against trustCertPool.
//
//   auto [ctx, cancel] = Context::WithTimeout(Context::Background(), 20s);
//   auto resp = co_await http::HttpRequest(ctx, url, "GET");
//   if (!resp) return resp.error();                 // "Get "https://h.test/x": ..."
//   auto body = co_await http::ReadAll(**resp, 64 << 20);   // or (*resp)->Read(buf) piece by piece
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/common/clock/clock.hpp"
#include "core/common/net/conn.hpp"
#include "core/common/task/context.hpp"

namespace core::component::http {

using common::task::Context;
using common::task::Task;

// Header name to values, in the order sent or received.
using Header = std::map<std::string, std::vector<std::string>>;

// The usual form of a header name: "content-type" -> "Content-Type". A name holding a byte that
// may not stand in a header name is returned unchanged.
std::string CanonicalHeaderKey(std::string_view name);
// True for a name that may stand in a header: one or more token bytes.
bool ValidHeaderName(std::string_view name);

// A response whose body is read as it arrives. The connection is closed by Close or when the
// response is destroyed.
class Response {
 public:
  int StatusCode = 0;
  std::string Status;  // "200 OK"
  Header Headers;      // canonical names
  std::optional<uint64_t> ContentLength;
  std::string URL;     // the URL that answered (after redirects), redacted
  std::string Method;  // the method of the request it answered

  ~Response();
  // The value of the first header of that name, "" without one.
  std::string Get(std::string_view name) const;
  // The next bytes of the body (at least one), ErrEOF at its end. Bounded by the request's
  // context.
  Task<Result<size_t>> Read(std::span<uint8_t> buf);
  // Closes the connection; idempotent.
  void Close();
  // Hands the connection over for another request, once the whole body has been read from a
  // reply that keeps the connection open; nothing (and the connection stays with the
  // response) otherwise.
  std::optional<common::net::ConnPtr> Reuse();

  struct Body;
  explicit Response(std::unique_ptr<Body> body);

 private:
  std::unique_ptr<Body> body_;
};
using ResponsePtr = std::unique_ptr<Response>;

// The whole body, failing with "response body too large" past limit bytes.
Task<Result<std::string>> ReadAll(Response& resp, size_t limit);
// The same for a 200 reply only; any other fails with "Get "URL": bad status: 404 Not Found".
Task<Result<std::string>> ReadAllOK(Response& resp, size_t limit);

// One request through the core's tunnel. The method is upper-cased; every header value is
// sent under the canonical name; "User-Agent" is "vorla.zeph" unless the map has that exact key;
// user information in the URL becomes basic authentication. Up to 10 redirects are followed;
// a redirect to another host, or from https to http, does not carry Authorization on. The
// status is not checked. ctx bounds everything, body reads included.
Task<Result<ResponsePtr>> HttpRequest(Context ctx, std::string url, std::string method, Header header = {},
                                      std::optional<std::string> body = std::nullopt);

// Opens a connection for a request to "host:port" (the host also given alone).
using DialFunc = std::function<Task<Result<common::net::ConnPtr>>(Context ctx, std::string address, std::string host)>;

// The same with a dial function of the caller's (HttpRequest dials into the tunnel).
Task<Result<ResponsePtr>> Do(Context ctx, std::string url, std::string method, Header header,
                             std::optional<std::string> body, DialFunc dial);

// One request on conn, a connection that already reaches the URL's server (the caller has
// laid TLS over it for https, so it chose the TLS settings). Headers are treated as by Do; no
// redirect is followed. Errors are not prefixed with the request: the caller names it. The
// response owns conn (also on failure, conn is closed).
Task<Result<ResponsePtr>> DoOn(Context ctx, common::net::ConnPtr conn, std::string url, std::string method,
                               Header header, std::optional<std::string> body = std::nullopt);

// The delay test's exchange: one connection from dial, a HEAD request for url over it (inside
// TLS for "https"), no redirect followed, any status a success; each request has 30 seconds
// and ctx bounds everything. The time is taken from just before the dial to the response
// header. With unified, the first request only warms the connection and the second, on the
// same connection, is the one timed; a server that does not keep the connection fails the test.
// The connection is closed on every way out. A failed dial is returned as it is; other
// failures read "Head "URL": ...".
Task<Result<common::clock::Duration>> Delay(Context ctx, std::string url, DialFunc dial, bool unified);

}  // namespace core::component::http
