/*
 * Runs a WebSocket endpoint on one background thread. The constructor opens a loopback port and
 * starts the accept loop, which gives every connection its own serve coroutine on the same
 * io_context. serve records the upgrade request, sends the greeting, and then either echoes
 * messages or hands the stream to bridge. The test's threads meet these coroutines in the vectors
 * and the forward port, guarded by one mutex, with a condition variable to wake the waiters. A
 * connection copies its settings as it starts, so Greet and ForwardTo must come before the dial.
 */
#include "testing/websocket_server.hpp"

#include <condition_variable>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include "core/common/base64/base64.hpp"

namespace testing_support {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;

// ioc is declared first because acceptor is built on it and must be destroyed before it. No
// coroutine holds mu across a co_await, so a test thread waits for it only briefly.
struct WebsocketServer::Impl {
  asio::io_context ioc;
  asio::ip::tcp::acceptor acceptor{ioc};
  mutable std::mutex mu;
  mutable std::condition_variable cv;
  std::vector<std::string> greeting;
  std::vector<Request> requests;
  std::vector<std::string> messages;
  // One entry for each echoing connection whose read loop ended; a forwarded connection adds none.
  std::vector<int> closeCodes;
  uint16_t forward = 0;

  // Reads the HTTP request itself instead of leaving that to the WebSocket stream, so that the
  // target and headers can be recorded.
  asio::awaitable<void> serve(asio::ip::tcp::socket sock) {
    sock.set_option(asio::ip::tcp::no_delay(true));
    beast::flat_buffer buf;
    http::request<http::string_body> req;
    auto [rec, rn] = co_await http::async_read(sock, buf, req, asio::as_tuple(asio::use_awaitable));
    if (rec) co_return;
    Request seen{std::string(req.target()), {}};
    for (const auto& f : req) {
      std::string name(f.name_string());
      // The cast keeps tolower defined for bytes above 127. Lower-cased names let the lookup below
      // match whatever case the client used; a repeated header keeps its last value.
      for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      seen.Headers[name] = std::string(f.value());
    }
    std::vector<std::string> greet;
    {
      // Recorded before the handshake is answered, so a client whose dial succeeded already finds
      // its request in Requests().
      std::lock_guard l(mu);
      requests.push_back(seen);
      greet = greeting;
    }
    cv.notify_all();
    websocket::stream<asio::ip::tcp::socket> ws(std::move(sock));
    // 64 << 20 is 64 MiB; a longer message makes the read fail and ends the connection.
    ws.read_message_max(64 << 20);
    auto [aec] = co_await ws.async_accept(req, asio::as_tuple(asio::use_awaitable));
    if (aec) co_return;
    // Applies to everything sent from here on, so a text message is echoed as a binary one.
    ws.binary(true);
    uint16_t to = 0;
    {
      std::lock_guard l(mu);
      to = forward;
    }
    // Early data in the protocol header is the stream's first bytes, as a proxy server reads it:
    // echoed first, or the first bytes sent on to the forwarding target.
    std::string early;
    // For example "aGVsbG8" becomes "hello". A value that does not decode is ignored and the
    // connection goes on without early data.
    if (auto it = seen.Headers.find("sec-websocket-protocol"); it != seen.Headers.end()) {
      if (auto e = core::common::base64::Decode(it->second, core::common::base64::RawURLEncoding); e) {
        early.assign(e->begin(), e->end());
        if (to == 0) greet.insert(greet.begin(), early);
      }
    }
    // The greeting is sent in forwarding mode too, ahead of anything from the target.
    for (const auto& m : greet) {
      auto [wec, wn] = co_await ws.async_write(asio::buffer(m), asio::as_tuple(asio::use_awaitable));
      if (wec) co_return;
    }
    if (to != 0) {
      co_await bridge(std::move(ws), to, std::move(early));
      co_return;
    }
    for (;;) {
      // A new buffer for each message, because async_read appends: a kept one would echo the
      // earlier messages again.
      beast::flat_buffer msg;
      auto [ec, n] = co_await ws.async_read(msg, asio::as_tuple(asio::use_awaitable));
      if (ec) {
        std::lock_guard l(mu);
        closeCodes.push_back(int(ws.reason().code));  // 0 when none arrived
        cv.notify_all();
        co_return;
      }
      std::string text = beast::buffers_to_string(msg.data());
      {
        std::lock_guard l(mu);
        // Stored before the echo goes out, so a client that has its echo can rely on Messages()
        // holding the message.
        messages.push_back(text);
      }
      cv.notify_all();
      auto [wec, wn] = co_await ws.async_write(msg.data(), asio::as_tuple(asio::use_awaitable));
      if (wec) co_return;
    }
  }

  // The stream inside the WebSocket, to and from a TCP server: the early data and then each
  // message's payload are written to it, each read from it goes back as one binary message. No
  // framing of its own.
  asio::awaitable<void> bridge(websocket::stream<asio::ip::tcp::socket> wsIn, uint16_t port, std::string early) {
    // Two coroutines use both sockets, one per direction, and either may finish first; shared
    // ownership keeps the sockets alive for the other.
    auto ws = std::make_shared<websocket::stream<asio::ip::tcp::socket>>(std::move(wsIn));
    auto tcp = std::make_shared<asio::ip::tcp::socket>(ioc);
    asio::ip::tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), port);
    auto [cec] = co_await tcp->async_connect(ep, asio::as_tuple(asio::use_awaitable));
    if (cec) co_return;
    // Written before either relay direction starts, so nothing can get ahead of the early data.
    if (!early.empty()) {
      auto [eec, en] = co_await asio::async_write(*tcp, asio::buffer(early), asio::as_tuple(asio::use_awaitable));
      if (eec) co_return;
    }
    // Captures nothing: parameters are copied into the coroutine's frame, while captures would
    // stay in the lambda object, which is gone once bridge returns.
    auto back = [](std::shared_ptr<websocket::stream<asio::ip::tcp::socket>> ws,
                   std::shared_ptr<asio::ip::tcp::socket> tcp) -> asio::awaitable<void> {
      // Limits a message to 32768 bytes, so 100000 bytes from the target take at least four
      // messages.
      std::vector<uint8_t> buf(32768);
      for (;;) {
        auto [ec, n] = co_await tcp->async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
        if (ec) break;
        auto [wec, wn] = co_await ws->async_write(asio::buffer(buf.data(), n), asio::as_tuple(asio::use_awaitable));
        if (wec) break;
      }
      boost::system::error_code ignored;
      // Ends the read pending in the loop below, so that bridge finishes as well.
      ws->next_layer().shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
    };
    asio::co_spawn(ioc, back(ws, tcp), asio::detached);
    for (;;) {
      beast::flat_buffer msg;
      auto [ec, n] = co_await ws->async_read(msg, asio::as_tuple(asio::use_awaitable));
      if (ec) break;
      auto [wec, wn] = co_await asio::async_write(*tcp, msg.data(), asio::as_tuple(asio::use_awaitable));
      if (wec) break;
    }
    boost::system::error_code ignored;
    // The target sees the end of the stream, while back runs on until its own read or write fails.
    tcp->shutdown(asio::ip::tcp::socket::shutdown_send, ignored);
  }

  asio::awaitable<void> accept() {
    for (;;) {
      auto [ec, sock] = co_await acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      asio::co_spawn(ioc, serve(std::move(sock)), asio::detached);
    }
  }
};

// Port 0 lets the system choose, so the number is read back after bind. Listening starts before
// the constructor returns, so a client may dial at once. The accept coroutine is spawned before
// run(), which would return immediately without work.
WebsocketServer::WebsocketServer() : impl_(std::make_unique<Impl>()) {
  asio::ip::tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), 0);
  impl_->acceptor.open(ep.protocol());
  impl_->acceptor.bind(ep);
  impl_->acceptor.listen();
  port_ = impl_->acceptor.local_endpoint().port();
  asio::co_spawn(impl_->ioc, impl_->accept(), asio::detached);
  thread_ = std::thread([this] { impl_->ioc.run(); });
}

// Open connections are dropped without a close handshake. The join must come before impl_ is
// destroyed, as the thread still uses it.
WebsocketServer::~WebsocketServer() {
  impl_->ioc.stop();
  thread_.join();
}

void WebsocketServer::Greet(std::vector<std::string> messages) {
  std::lock_guard l(impl_->mu);
  impl_->greeting = std::move(messages);
}

void WebsocketServer::ForwardTo(uint16_t port) {
  std::lock_guard l(impl_->mu);
  impl_->forward = port;
}

std::vector<WebsocketServer::Request> WebsocketServer::Requests() const {
  std::lock_guard l(impl_->mu);
  return impl_->requests;
}

std::vector<std::string> WebsocketServer::Messages() const {
  std::lock_guard l(impl_->mu);
  return impl_->messages;
}

// n counts from the server's start, not from this call: after WaitMessages(2), two more messages
// are WaitMessages(4). Returns false on timeout.
bool WebsocketServer::WaitMessages(size_t n) const {
  std::unique_lock l(impl_->mu);
  return impl_->cv.wait_for(l, std::chrono::seconds(5), [&] { return impl_->messages.size() >= n; });
}

std::vector<int> WebsocketServer::CloseCodes() const {
  std::lock_guard l(impl_->mu);
  return impl_->closeCodes;
}

bool WebsocketServer::WaitCloseCodes(size_t n) const {
  std::unique_lock l(impl_->mu);
  return impl_->cv.wait_for(l, std::chrono::seconds(5), [&] { return impl_->closeCodes.size() >= n; });
}

}  // namespace testing_support
