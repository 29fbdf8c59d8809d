/*
 * Accepts controller connections, wraps them in Asio streams and runs a session on each that reads
 * requests, passes them to the router and writes the replies. The accept loop spawns servePlain or
 * serveTLS, whose coroutine frame owns the stream; the session and its sinks only refer to that
 * stream, so they must not be used after it ends. A handler either returns a reply, which the
 * session decorates and sends, or takes the connection over through Upgrade or StartChunked.
 * Listen or ListenTLS must succeed before the matching serve call.
 */
#include "core/hub/route/server.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/url/parse.hpp>

#include "core/common/format/format.hpp"
#include "core/common/net/cert.hpp"
#include "core/common/net/stream.hpp"
#include "core/common/task/context.hpp"
#include "core/listener/base.hpp"
#include "core/log/log.hpp"

namespace core::hub::route {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace ssl = boost::asio::ssl;
namespace websocket = boost::beast::websocket;
namespace net = common::net;

// The limits are loaded anew whenever a deadline is set, so a change affects the next deadline and
// not one already running.
std::atomic<std::chrono::milliseconds> headLimit{std::chrono::seconds(10)};
std::atomic<std::chrono::milliseconds> idleLimit{std::chrono::seconds(30)};
std::atomic<std::chrono::milliseconds> bodyLimit{std::chrono::seconds(60)};
using asio::as_tuple;
using asio::use_awaitable;

namespace {

// How long a TLS client has to finish its handshake.
// How much a kept-alive connection's first read of its next request takes at most.
constexpr size_t kFirstRead = 4096;

// A connection as an Asio stream, with the WebSocket teardown this controller wants: the
// write side closes, the socket itself closes with the session.
class wire {
 public:
  using executor_type = net::AsyncStream::executor_type;
  using lowest_layer_type = wire;
  explicit wire(net::ConnPtr c) : s_(std::move(c)) {}
  executor_type get_executor() const { return s_.get_executor(); }
  // The wire is its own lowest layer. ssl::stream needs this type and accessor from the stream
  // beneath it.
  lowest_layer_type& lowest_layer() { return *this; }
  const lowest_layer_type& lowest_layer() const { return *this; }
  const net::ConnPtr& conn() const { return s_.conn(); }
  template <class Buffers, class Token>
  auto async_read_some(const Buffers& b, Token&& t) {
    return s_.async_read_some(b, std::forward<Token>(t));
  }
  template <class Buffers, class Token>
  auto async_write_some(const Buffers& b, Token&& t) {
    return s_.async_write_some(b, std::forward<Token>(t));
  }

 private:
  net::AsyncStream s_;
};

// What Beast closes when a WebSocket over TLS times out.
[[maybe_unused]] void beast_close_socket(wire& w) { (void)w.conn()->Close(); }

// Beast finds the teardown functions by argument-dependent lookup, so they must stay in the
// namespace of wire. The result of CloseWrite is dropped and success reported, since the session
// closes the socket anyway.
[[maybe_unused]] void teardown(beast::role_type, wire& w, boost::system::error_code& ec) {
  (void)w.conn()->CloseWrite();
  ec = {};
}

template <class Handler>
void async_teardown(beast::role_type, wire& w, Handler&& handler) {
  (void)w.conn()->CloseWrite();
  // The handler is posted to its own executor, or the wire's when it has none, because an Asio
  // completion must not run inside the call that starts the operation.
  auto ex = asio::get_associated_executor(handler, w.get_executor());
  asio::post(ex, beast::bind_front_handler(std::forward<Handler>(handler), boost::system::error_code{}));
}

// These overloads let the sink templates reach the connection under a plain or a TLS stream in the
// same way.
const net::ConnPtr& connOf(wire& w) { return w.conn(); }
const net::ConnPtr& connOf(ssl::stream<wire>& s) { return s.next_layer().conn(); }

Status toStatus(const boost::system::error_code& ec) {
  if (!ec) return {};
  return Fail(Error(ec.message()));
}

template <class Stream>
class webSocketSink final : public StreamSink {
 public:
  // The text flag and the decorator are set before the handshake, as the decorator changes the
  // response that async_accept sends.
  explicit webSocketSink(Stream& s) : ws_(s) {
    ws_.text(true);
    ws_.set_option(websocket::stream_base::decorator(
        [](websocket::response_type& res) { res.set(bhttp::field::server, "vorla"); }));
  }
  websocket::stream<Stream&>& ws() { return ws_; }

  Task<Status> Write(std::string_view message) override {
    auto [ec, n] = co_await ws_.async_write(asio::buffer(message.data(), message.size()), as_tuple(use_awaitable));
    co_return toStatus(ec);
  }
  // Reading also lets Beast handle ping, pong and close frames, which it does only while a read is
  // in progress. Each message is consumed at once, so the buffer does not grow from one to the
  // next.
  Task<void> Drain() override {
    beast::flat_buffer buf;
    for (;;) {
      auto [ec, n] = co_await ws_.async_read(buf, as_tuple(use_awaitable));
      if (ec) co_return;
      buf.consume(buf.size());
      // A client has nothing to say on these streams; a flood of messages is not buffered.
    }
  }
  // Closes the connection under the WebSocket without a closing handshake, so a pending read or
  // write fails and Drain returns.
  void Close() override { (void)connOf(ws_.next_layer()).get()->Close(); }

 private:
  websocket::stream<Stream&> ws_;
};

template <class Stream>
class chunkedSink final : public StreamSink {
 public:
  explicit chunkedSink(Stream& s) : s_(s) {}
  // Frames the message as one HTTP chunk: the size in hex, the data and a line end, so 300 bytes
  // are preceded by "12c". The message must not be empty, because a chunk of size 0 ends the body.
  // The head string lives in the coroutine frame, which keeps its buffer valid until the write
  // completes.
  Task<Status> Write(std::string_view message) override {
    const std::string head = Sprintf("%x\r\n", message.size());
    std::array<asio::const_buffer, 3> parts{asio::buffer(head), asio::buffer(message.data(), message.size()),
                                            asio::buffer("\r\n", 2)};
    auto [ec, n] = co_await asio::async_write(s_, parts, as_tuple(use_awaitable));
    co_return toStatus(ec);
  }
  // The scratch array is overwritten by each read, so the amount a client sends does not matter.
  // End of stream arrives as an error and ends the loop.
  Task<void> Drain() override {
    std::array<char, 512> scratch;
    for (;;) {
      auto [ec, n] = co_await s_.async_read_some(asio::buffer(scratch), as_tuple(use_awaitable));
      if (ec) co_return;
    }
  }
  void Close() override { (void)connOf(s_)->Close(); }

 private:
  Stream& s_;
};

// Takes only origin-form targets, a path with an optional query; others give none, which Run
// answers with 400.
std::optional<Request> buildRequest(HttpRequest http) {
  auto url = boost::urls::parse_origin_form(std::string_view(http.target().data(), http.target().size()));
  if (!url) return std::nullopt;
  Request req;
  req.path = std::string(url->encoded_path());
  std::string_view rest = req.path;
  if (rest.starts_with('/')) rest.remove_prefix(1);
  // Splits at each slash and keeps empty parts: "/a/b" gives "a" and "b", "/a/" gives "a" and "",
  // and "/" gives one empty segment.
  for (;;) {
    const size_t slash = rest.find('/');
    req.segments.emplace_back(rest.substr(0, slash));
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  for (auto p : url->params()) req.query.emplace_back(p.key, p.has_value ? p.value : std::string());
  // The move comes last because url is a view into the target held by http.
  req.http = std::move(http);
  return req;
}

template <class Stream>
class session final : public Exchange {
 public:
  session(std::shared_ptr<Server> owner, const Router& router, net::ConnPtr conn, Stream& stream)
      : owner_(std::move(owner)), router_(router), conn_(std::move(conn)), stream_(stream) {}

  Request& Req() override { return req_; }
  std::string Remote() const override { return conn_->RemoteAddr().String(); }

  // The sink is built first because it owns the WebSocket stream that performs the handshake. It
  // refers to the session's stream, so a handler must not keep it after returning.
  Task<Result<StreamSinkPtr>> Upgrade() override {
    auto sink = std::make_shared<webSocketSink<Stream>>(stream_);
    auto [ec] = co_await sink->ws().async_accept(req_.http, as_tuple(use_awaitable));
    if (ec) co_return Fail(Error(ec.message()));
    co_return sink;
  }

  Task<Result<StreamSinkPtr>> StartChunked() override {
    Response res{bhttp::status::ok, 11};
    res.set(bhttp::field::content_type, "application/json");
    res.chunked(true);
    // Run decorates only the replies that handlers return, so a streamed reply must get its
    // cross-origin headers here.
    router_.Decorate(req_, res);
    // Only the header is written here; the chunks follow through the sink, which writes to the
    // stream directly.
    bhttp::response_serializer<bhttp::string_body> sr(res);
    auto [ec, n] = co_await bhttp::async_write_header(stream_, sr, as_tuple(use_awaitable));
    if (ec) co_return Fail(Error(ec.message()));
    co_return std::make_shared<chunkedSink<Stream>>(stream_);
  }

  // Serves requests until the client leaves, a reply ends the connection or a route streams.
  Task<void> Run() {
    beast::flat_buffer buf;
    for (bool first = true;; first = false) {
      // A Beast parser handles a single message, so each request gets a new one, while buf carries
      // over bytes already read past the previous request.
      bhttp::request_parser<bhttp::string_body> parser;
      parser.body_limit(kBodyLimit);
      // The wait is skipped for the first request, which falls under the head limit at once, and
      // when bytes of a pipelined request are already buffered. A plain read is used so that the
      // first bytes end the idle limit and start the head limit: a request begun after 29 s still
      // has 10 s for its head.
      if (!first && buf.size() == 0) {
        // Between kept-alive requests: the next one must start within the idle limit.
        (void)conn_->SetReadDeadline(std::chrono::steady_clock::now() + idleLimit.load());
        auto [ec, n] = co_await stream_.async_read_some(buf.prepare(kFirstRead), as_tuple(use_awaitable));
        if (ec) co_return;
        buf.commit(n);
      }
      (void)conn_->SetReadDeadline(std::chrono::steady_clock::now() + headLimit.load());
      auto [hec, hn] = co_await bhttp::async_read_header(stream_, buf, parser, as_tuple(use_awaitable));
      if (hec) co_return;
      (void)conn_->SetReadDeadline(std::chrono::steady_clock::now() + bodyLimit.load());
      // Continues with the same parser and buffer, which may already hold part of the body. The
      // read deadline is lifted afterwards, so it can't cut off a slow handler or a long stream.
      auto [ec, n] = co_await bhttp::async_read(stream_, buf, parser, as_tuple(use_awaitable));
      (void)conn_->SetReadDeadline(net::Deadline{});
      if (ec) {
        // The rest of an oversized body may still be unread and would be taken for the next
        // request, so the connection ends after the 413. Other read errors close it without a
        // reply.
        if (ec == bhttp::error::body_limit) {
          Response tooLarge = ErrorReply(413, "request body too large");
          (void)co_await send(tooLarge, false);
        }
        co_return;
      }
      auto req = buildRequest(parser.release());
      if (!req) {
        Response bad = EmptyReply(400);
        (void)co_await send(bad, false);
        co_return;
      }
      req_ = std::move(*req);
      // Read before Serve because handlers get the request by mutable reference.
      const bool keepAlive = req_.http.keep_alive();
      Reply reply = co_await router_.Serve(*this);
      if (!reply) co_return;  // the route streamed; the connection ends with it
      router_.Decorate(req_, *reply);
      const bool sent = co_await send(*reply, keepAlive);
      if (!sent || !keepAlive) co_return;
    }
  }

 private:
  // Sets the reply's keep-alive state to match what Run does next, and gives false when the write
  // failed, which also ends the session.
  Task<bool> send(Response& res, bool keepAlive) {
    res.keep_alive(keepAlive);
    auto [ec, n] = co_await bhttp::async_write(stream_, res, as_tuple(use_awaitable));
    co_return !ec;
  }

  std::shared_ptr<Server> owner_;  // keeps the router alive while the session runs
  const Router& router_;
  net::ConnPtr conn_;
  Stream& stream_;
  Request req_;
};

// The parameters are taken by value so that the coroutine frame holds them across suspensions. The
// router reference stays valid because owner, moved into the session, keeps the server that
// contains it.
Task<void> servePlain(std::shared_ptr<Server> owner, const Router& router, net::ConnPtr conn) {
  wire stream(conn);
  session<wire> s(std::move(owner), router, conn, stream);
  co_await s.Run();
  (void)conn->Close();
}

Task<void> serveTLS(std::shared_ptr<Server> owner, const Router& router, net::ConnPtr conn,
                    std::shared_ptr<ssl::context> ctx) {
  ssl::stream<wire> stream(wire(conn), *ctx);
  (void)conn->SetDeadline(std::chrono::steady_clock::now() + headLimit.load());
  // The deadline covers both directions, since a handshake reads and writes. It is cleared
  // afterwards, and Run then sets read deadlines of its own.
  auto [ec] = co_await stream.async_handshake(ssl::stream_base::server, as_tuple(use_awaitable));
  (void)conn->SetDeadline(net::Deadline{});
  if (ec) {
    (void)conn->Close();
    co_return;
  }
  session<ssl::stream<wire>> s(std::move(owner), router, conn, stream);
  co_await s.Run();
  (void)conn->Close();
}

Result<std::unique_ptr<net::TcpListener>> listenAt(std::string_view address) {
  // The inbound Fast Open switch of the profile holds for the controller too.
  return net::Listen("tcp", address, listener::InboundListenOptions());
}

}  // namespace

Server::Server(RouterSettings settings) : router_(std::move(settings)) {}

// A running accept loop holds a shared pointer to the server, so destruction can't be what stops
// it; call Close for that.
Server::~Server() { Close(); }

Status Server::Listen(std::string_view address) {
  auto l = listenAt(address);
  if (!l) return Fail(l.error());
  plain_ = std::move(*l);
  return {};
}

Status Server::ListenTLS(std::string_view address, std::string_view certificate, std::string_view privateKey) {
  auto cert = net::ParseCert(certificate, privateKey);
  if (!cert) return Fail(cert.error());
  auto ctx = std::make_shared<ssl::context>(ssl::context::tls_server);
  // With these versions excluded, clients need TLS 1.2 or later.
  ctx->set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 | ssl::context::no_sslv3 |
                   ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1);
  if (auto st = cert->Use(*ctx); !st) return Fail(st.error());
  auto l = listenAt(address);
  if (!l) return Fail(l.error());
  // The members are assigned only after the certificate and the listener have both succeeded, so a
  // failed call leaves the earlier state in place.
  sslContext_ = std::move(ctx);
  tls_ = std::move(*l);
  return {};
}

// Gives none until Listen has succeeded. After listening on port 0, this is how a caller learns
// the port the system chose.
std::optional<net::AddrPort> Server::Addr() const {
  if (!plain_) return std::nullopt;
  return plain_->LocalAddr();
}

std::optional<net::AddrPort> Server::TLSAddr() const {
  if (!tls_) return std::nullopt;
  return tls_->LocalAddr();
}

Task<Status> Server::Serve() { return acceptLoop(false); }
Task<Status> Server::ServeTLS() { return acceptLoop(true); }

// The listeners are closed but not reset, because an accept loop may still be using its raw
// pointer to one.
void Server::Close() {
  if (plain_) (void)plain_->Close();
  if (tls_) (void)tls_->Close();
}

Task<Status> Server::acceptLoop(bool tls) {
  auto self = shared_from_this();
  // The raw pointer is taken once for the whole loop, so the listener must not be replaced by
  // another Listen call while the loop runs.
  net::TcpListener* l = tls ? tls_.get() : plain_.get();
  if (!l) co_return Fail("not listening");
  for (;;) {
    auto conn = co_await l->Accept();
    if (!conn) {
      // Only a closed listener ends the loop. After other errors it pauses for 50 ms, so a lasting
      // failure costs at most about 20 attempts a second.
      if (conn.error() == common::errors::ErrClosed) co_return Fail(conn.error());
      // A passing failure (too many open files, an aborted handshake): back off and go on.
      (void)co_await common::task::Sleep(common::task::Context::Background(), std::chrono::milliseconds(50));
      continue;
    }
    // The session is spawned on its connection's executor and not awaited, so a slow client
    // doesn't hold up the next accept.
    auto ex = (*conn)->GetExecutor();
    if (tls) {
      common::task::Spawn(ex, serveTLS(self, router_, *conn, sslContext_), "controller tls session");
    } else {
      common::task::Spawn(ex, servePlain(self, router_, *conn), "controller session");
    }
  }
}

}  // namespace core::hub::route
