// How a DNS-over-HTTPS client carries one GET: the request and reply it hands its HTTP
// transport, the transport interface (HTTP/1.1 and HTTP/2 here, HTTP/3 in doh_h3), and the
// HTTP/1.1+2 transport itself.
//
//   auto t = NewHTTPTransport(dialTLS, 5s);            // one per DoH client, rebuilt on failure
//   auto reply = co_await t->RoundTrip(ctx, req);      // Result<DoHResponse>
//   if (reply->Status == 200 && reply->Body) use(*reply->Body);
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "core/common/net/conn.hpp"
#include "core/common/task/context.hpp"
#include "core/component/tls/conn.hpp"

namespace core::dns {

using common::task::Context;
using common::task::Task;

// A DoH reply body longer than this is refused (a DNS message never is).
inline constexpr size_t kMaxDoHBody = 65535;

struct DoHRequest {
  std::string Method = "GET";                               // "GET_0RTT" on HTTP/3: a GET that may travel in 0-RTT data
  std::string Authority;                                    // host and port as the URL writes them
  std::string Path;                                         // path and query, as sent
  std::string URL;                                          // the whole request URL (what HTTP/1.1 parses)
  std::vector<std::pair<std::string, std::string>> Header;  // lower-case names, in order
};

struct DoHResponse {
  int Status = 0;
  // The whole body, or why it could not be read in full (past kMaxDoHBody: "response body too
  // large").
  Result<std::string> Body;
};

// One HTTP transport of a DoH client, shared by its concurrent exchanges.
class DoHTransport {
 public:
  virtual ~DoHTransport() = default;
  // Sends req and reads the whole reply, bounded by ctx and by the transport's own time limit
  // (whose end fails with an i/o timeout, not with ctx's error).
  virtual Task<Result<DoHResponse>> RoundTrip(Context ctx, DoHRequest req) = 0;
  // Ends the transport's connections. Exchanges that still hold it fail.
  virtual Status Close() = 0;
  virtual bool IsHTTP3() const = 0;
};
using DoHTransportPtr = std::shared_ptr<DoHTransport>;

// Opens a TCP connection to the server and completes a TLS handshake whose ALPN offer is the
// client's HTTP version list.
using TLSDialFunc = std::function<Task<Result<component::tls::TlsConnPtr>>(Context ctx)>;

// HTTP/2 when the server picks "h2" (one connection, kept and shared by every request,
// pinged before reuse after 30 s without a reply and replaced after 300 s idle), otherwise
// HTTP/1.1 (one idle connection kept for the next request, for up to 300 s; requests that
// find none open their own). timeout bounds each round trip.
DoHTransportPtr NewHTTPTransport(TLSDialFunc dialTLS, std::chrono::nanoseconds timeout);

}  // namespace core::dns
