// The HTTP/1.x pieces the proxy listener works with: request and response heads read from a
// buffered connection and parsed, the header clean-up before forwarding, and body copying
// that keeps a body's framing (length, chunked, or until the end of the stream).
#pragma once

#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/message.hpp>

#include "core/common/net/bufferedconn.hpp"
#include "core/component/http/head.hpp"
#include "core/listener/base.hpp"

namespace core::listener::http {

namespace net = common::net;
using common::task::Task;
using Request = boost::beast::http::request<boost::beast::http::empty_body>;
using Response = boost::beast::http::response<boost::beast::http::empty_body>;

using component::http::ReadHead;
// The head's fields, without any bound on the body the head announces (bodies are streamed,
// never held).
Result<Request> ParseRequest(const std::string& head);
Result<Response> ParseResponse(const std::string& head);

// A message whose body's end cannot be told for sure (a transfer coding other than a final
// "chunked", both Transfer-Encoding and Content-Length, lengths that differ, a malformed chunk):
// client and upstream could disagree on where it ends, so it is refused and the connection ends.
extern const Error ErrBadFraming;  // "http: malformed message framing"
// The longest chunk-size line (with its extensions) and trailer line of a chunked body.
inline constexpr size_t kMaxChunkLine = 4096;

// The first "Proxy-Connection" value is "keep-alive" (trimmed, any case).
bool proxyKeepAlive(const Request& req);
// A "Connection" token is "Upgrade" (any case).
bool isUpgradeRequest(const Request& req);
void removeProxyHeaders(boost::beast::http::fields& f);
// The hop-by-hop headers and every header "Connection" names.
void removeHopByHopHeaders(boost::beast::http::fields& f);

// The request target names scheme and host.
bool isAbsolute(const Request& req);
// The target's scheme, lower-cased; "" in origin form.
std::string schemeOf(const Request& req);
// "host:port" to connect to: the target's (or the Host header's) host with its port, the
// scheme's default port when none is written.
std::string upstreamAddress(const Request& req);
// The head in origin form: "METHOD /path?query HTTP/1.1", the Host header, the other headers.
std::string originForm(const Request& req);
std::string serializeHead(const Response& resp);
void setKeepAlive(Response& resp, bool keepAlive);
// The Keep-Alive value answers announce: the idle limit the listener keeps to.
std::string keepAliveValue();

struct BodyFraming {
  enum Kind { None, Length, Chunked, UntilClose } kind = None;
  uint64_t length = 0;
};
// ErrBadFraming for a request whose body's length cannot be told for sure.
Result<BodyFraming> framingOf(const Request& req);
// method: the request's; HEAD, 1xx, 204 and 304 answers carry no body. A transfer coding other
// than a final "chunked" runs until the upstream closes; lengths that differ are ErrBadFraming.
Result<BodyFraming> framingOf(const Response& resp, boost::beast::http::verb method);
// Writes the framing headers for f (and only those).
template <bool isRequest>
void setFraming(boost::beast::http::header<isRequest>& h, const BodyFraming& f);
// Copies one body from src to dst as framed (chunked bodies chunk by chunk, trailers too). A
// malformed chunked body fails with ErrBadFraming before any byte past the fault is sent.
Task<Status> copyBody(net::BufferedConn& src, net::Conn& dst, BodyFraming f);

}  // namespace core::listener::http
