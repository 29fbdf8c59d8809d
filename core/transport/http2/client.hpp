// The HTTP/2 client layer on nghttp2: one connection over any Conn, request and response
// bodies streamed both ways, pings, a bounded graceful shutdown, and a transport that keeps
// connections per authority and opens streams on them on demand.
//
//   auto cc = http2::ClientConn::New(tlsConn);                    // preface + settings go out
//   auto st = (*cc)->Open({.Method = "PUT", .Authority = "a.test", .Path = "/"});
//   co_await (*st)->Write(body);  (*st)->CloseWrite();            // request body, then its end
//   auto head = co_await (*st)->Head();                           // status and headers
//   auto n = co_await (*st)->Read(buf);                           // response body; ErrEOF at its end
//
// Every session call runs under the connection's one lock, never across a co_await; a reader
// task feeds the session from the Conn and a writer task sends what the session has queued.
// Flow control follows the reader: received body bytes are acknowledged (WINDOW_UPDATE) only
// as the application reads them, so a slow reader holds at most one stream window per stream.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/common/net/conn.hpp"
#include "core/common/task/context.hpp"
#include "core/common/task/waitlist.hpp"
#include "core/component/tls/conn.hpp"

namespace core::transport::http2 {

namespace net = common::net;
using common::task::Context;
using common::task::Task;
using Headers = std::vector<std::pair<std::string, std::string>>;  // lower-case names, in order

struct Request {
  std::string Method = "GET";
  std::string Scheme = "https";
  std::string Authority;
  std::string Path = "/";  // sent as it stands, no escaping
  Headers Header;
  bool Body = true;  // false: END_STREAM with the headers
};

struct ResponseHead {
  int Status = 0;
  Headers Header;
  // The first value of a header (name in lower case), empty when absent.
  std::string Get(std::string_view name) const;
};

// Stream window (the bytes a stream may receive unread) and connection window.
inline constexpr uint32_t kStreamWindow = 4u << 20;
inline constexpr uint32_t kConnWindow = 16u << 20;

class ClientConn;

// One request and its response. Read and Write may run at the same time from different
// tasks; one Read and one Write at a time. Dropping the handle of an unfinished stream resets it.
class Stream {
 public:
  ~Stream();
  Stream(const Stream&) = delete;
  Stream& operator=(const Stream&) = delete;

  // Waits for the response head (informational answers skipped). Fails with the stream's or
  // the connection's error, ErrTimeout at the deadline.
  Task<Result<ResponseHead>> Head();
  // Hands all of buf to the session as request body; returns once the session has taken the
  // last byte (flow control may make it wait). ErrClosed after CloseWrite or Reset.
  Task<Result<size_t>> Write(std::span<const uint8_t> buf);
  // Ends the request body (END_STREAM after what was written).
  Status CloseWrite();
  // Response body bytes: at least one, ErrEOF at its end, the stream's error after a reset.
  Task<Result<size_t>> Read(std::span<uint8_t> buf);
  // Deadlines of this stream alone (the connection and its other streams go on): a pending
  // Read (Head) or Write fails with ErrTimeout when its deadline passes; the zero time clears.
  // A Write cut short leaves the request body unusable.
  void SetReadDeadline(net::Deadline t);
  void SetWriteDeadline(net::Deadline t);
  // Cancels the stream (RST_STREAM CANCEL); pending and later calls fail with ErrClosed.
  void Reset();
  // Ends this end without cancelling the stream: the request body ends after what the session
  // has taken, pending and later calls fail with ErrClosed at once, and the rest of the
  // response is dropped as it comes. What was written still goes out.
  void CloseLocal();
  int32_t Id() const { return id_; }

  struct State;

 private:
  friend class ClientConn;
  Stream(std::shared_ptr<ClientConn> conn, std::shared_ptr<State> st, int32_t id)
      : conn_(std::move(conn)), st_(std::move(st)), id_(id) {}
  std::shared_ptr<ClientConn> conn_;
  std::shared_ptr<State> st_;
  int32_t id_;
};
using StreamPtr = std::unique_ptr<Stream>;

class ClientConn : public std::enable_shared_from_this<ClientConn> {
 public:
  // Starts a client session over conn (which must already speak HTTP/2: TLS with "h2"
  // negotiated, or prior knowledge). The preface and SETTINGS go out at once.
  static Result<std::shared_ptr<ClientConn>> New(net::ConnPtr conn);
  ~ClientConn();

  // Submits a request; the stream exists at once and the headers go out with the next write.
  Result<StreamPtr> Open(const Request& req);
  // True while a new stream may be opened here (not closed, no GOAWAY, under the server's
  // stream limit).
  bool CanTakeNewRequest() const;
  // Number of streams open now.
  size_t ActiveStreams() const;
  // Round-trip time of one PING, bounded by ctx.
  Task<Result<std::chrono::nanoseconds>> Ping(Context ctx);
  // GOAWAY, then waits for the open streams to finish, at most until ctx ends; then closes.
  Task<Status> Shutdown(Context ctx);
  // Closes the connection beneath at once; every stream fails with ErrClosed.
  Status Close();
  bool Closed() const;
  const net::ConnPtr& Conn() const { return conn_; }

  struct Core;

 private:
  friend class Stream;
  explicit ClientConn(net::ConnPtr conn);
  net::ConnPtr conn_;
  std::shared_ptr<Core> core_;
};
using ClientConnPtr = std::shared_ptr<ClientConn>;

// Fails unless the session negotiated "h2": "http2: unexpected ALPN protocol %s, want h2".
Status RequireH2(const component::tls::ConnectionState& st);

// Connections kept by authority; a request goes on the first that can take it, or on a new
// one made by the dial hook (one dial at a time per authority, the others wait for it).
class Transport {
 public:
  // Dials an HTTP/2-ready connection for the authority ("host:port" of the request).
  using DialFunc = std::function<Task<Result<net::ConnPtr>>(Context ctx, std::string authority)>;
  explicit Transport(DialFunc dial) : dial_(std::move(dial)) {}
  ~Transport();

  // Opens a stream for req on a kept or a new connection. The dial is bounded by ctx.
  Task<Result<StreamPtr>> RoundTrip(Context ctx, Request req);
  // Closes every kept connection.
  void CloseIdleConnections();

 private:
  struct Entry {
    std::vector<ClientConnPtr> conns;
    bool dialing = false;
  };
  Task<Result<ClientConnPtr>> connFor(Context ctx, std::string authority);

  DialFunc dial_;
  common::task::WaitList changed_;  // its mutex guards byAuthority_
  std::map<std::string, Entry> byAuthority_;
};
using TransportPtr = std::shared_ptr<Transport>;

}  // namespace core::transport::http2
