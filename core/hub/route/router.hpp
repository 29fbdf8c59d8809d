// The controller's request model and router: each request is matched against the route table,
// passes the cross-origin and authentication layers, and reaches one handler.
//
//   Router r(RouterSettings{.secret = "s3cret"});
//   auto reply = co_await r.Serve(exchange);   // the reply, or none when the route streamed
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/json/value.hpp>

#include "core/common/errors/errors.hpp"
#include "core/common/task/runtime.hpp"

namespace core::hub::route {

namespace bhttp = boost::beast::http;
using common::task::Task;

using HttpRequest = bhttp::request<bhttp::string_body>;
using Response = bhttp::response<bhttp::string_body>;
// A handler's answer: the reply to send, or none when the handler took the connection over
// (a stream) and it ends with the handler.
using Reply = std::optional<Response>;

// One message stream to a client: WebSocket text messages or the chunks of a long reply.
class StreamSink {
 public:
  virtual ~StreamSink() = default;
  // Sends one message (a JSON line); fails once the client is gone.
  virtual Task<Status> Write(std::string_view message) = 0;
  // Reads and discards what the client sends; returns when it goes away or the sink closes.
  virtual Task<void> Drain() = 0;
  // Ends the stream; pending writes and the drain fail.
  virtual void Close() = 0;
};
using StreamSinkPtr = std::shared_ptr<StreamSink>;

// A request as the router sees it.
struct Request {
  HttpRequest http;
  std::string path;                                        // the target's path, still encoded
  std::vector<std::string> segments;                       // the path's segments, still encoded
  std::vector<std::pair<std::string, std::string>> query;  // decoded, in order
  std::map<std::string, std::string, std::less<>> params;  // decoded "{name}" segments

  // The first value of a query parameter; none when absent.
  std::optional<std::string> Query(std::string_view key) const;
  // The first value of a header ("" when absent).
  std::string Header(std::string_view name) const;
  bool IsWebSocketUpgrade() const;
};

// What a handler can do with its connection besides answering once.
class Exchange {
 public:
  virtual ~Exchange() = default;
  virtual Request& Req() = 0;
  // The client's address, for log lines.
  virtual std::string Remote() const = 0;
  // Answers the WebSocket upgrade; a failed upgrade is answered by the WebSocket layer and
  // gives an error.
  virtual Task<Result<StreamSinkPtr>> Upgrade() = 0;
  // Starts a 200 chunked reply of Content-Type "application/json".
  virtual Task<Result<StreamSinkPtr>> StartChunked() = 0;
};

using Handler = std::function<Task<Reply>(Exchange&)>;

struct RouterSettings {
  std::string secret;
  bool debug = false;
  std::string uiPath;  // "" leaves "/ui" out
};

class Router {
 public:
  explicit Router(RouterSettings settings);

  // Runs the request through the layers and its route.
  Task<Reply> Serve(Exchange& ex) const;

  // The headers the cross-origin layer adds to every reply of this request.
  void Decorate(const Request& req, Response& res) const;

 private:
  struct Route {
    bhttp::verb method;
    std::vector<std::string> pattern;  // literal segments and "{name}"
    bool auth;
    Handler handler;
  };
  void add(bhttp::verb method, std::string_view pattern, Handler h, bool auth = true);
  std::optional<Response> crossOrigin(const Request& req) const;
  bool authenticated(const Request& req) const;

  RouterSettings settings_;
  std::vector<Route> routes_;
};

// Reply conventions.
// A JSON reply: Content-Type "application/json; charset=utf-8", the text and one newline.
Response JSONReply(unsigned status, const boost::json::value& v);
// {"message": text} with the status.
Response ErrorReply(unsigned status, std::string_view message);
// 204 with an empty body.
Response NoContent();
// A status with no body at all (the router's 404 and 405).
Response EmptyReply(unsigned status);
// JSON text with "<", ">" and "&" written as Unicode escapes; no newline.
std::string EncodeJSON(const boost::json::value& v);
// Decodes a request body as one JSON value; what follows it is ignored. None for an empty or
// malformed body.
std::optional<boost::json::value> DecodeBody(std::string_view body);

inline constexpr std::string_view kUnauthorized = "Unauthorized";
inline constexpr std::string_view kBodyInvalid = "Body invalid";
inline constexpr std::string_view kNotFound = "Resource not found";
inline constexpr std::string_view kTimeout = "Timeout";

// Route families: each adds its routes to the table.
struct RouteTable {
  std::function<void(bhttp::verb, std::string_view, Handler)> add;
};
void configRoutes(const RouteTable& t);
void proxyRoutes(const RouteTable& t);
void providerRoutes(const RouteTable& t);
void connectionRoutes(const RouteTable& t);
void ruleRoutes(const RouteTable& t);
void dnsRoutes(const RouteTable& t);
void cacheRoutes(const RouteTable& t);
void debugRoutes(const RouteTable& t);
// The hook set with SetSelectorChangedHook (none when unset).
std::function<void(std::string, std::string)> selectorChangedHook();
// The Content-Type of a file served by its name, chosen by its extension.
std::string_view ContentTypeFor(std::string_view path);
// The HTML listing of a directory: one link per name (sorted; subdirectories end in "/").
std::string ListingPage(const std::vector<std::string>& names);
// GET /ui and below, served from dir.
Task<Reply> serveUI(Exchange& ex, std::string dir);

}  // namespace core::hub::route
