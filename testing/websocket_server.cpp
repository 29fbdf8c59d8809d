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

struct WebsocketServer::Impl {
  asio::io_context ioc;
  asio::ip::tcp::acceptor acceptor{ioc};
  mutable std::mutex mu;
  mutable std::condition_variable cv;
  std::vector<std::string> greeting;
  std::vector<Request> requests;
  std::vector<std::string> messages;
  std::vector<int> closeCodes;

  asio::awaitable<void> serve(asio::ip::tcp::socket sock) {
    sock.set_option(asio::ip::tcp::no_delay(true));
    beast::flat_buffer buf;
    http::request<http::string_body> req;
    auto [rec, rn] = co_await http::async_read(sock, buf, req, asio::as_tuple(asio::use_awaitable));
    if (rec) co_return;
    Request seen{std::string(req.target()), {}};
    for (const auto& f : req) {
      std::string name(f.name_string());
      for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      seen.Headers[name] = std::string(f.value());
    }
    std::vector<std::string> greet;
    {
      std::lock_guard l(mu);
      requests.push_back(seen);
      greet = greeting;
    }
    cv.notify_all();
    websocket::stream<asio::ip::tcp::socket> ws(std::move(sock));
    ws.read_message_max(64 << 20);
    auto [aec] = co_await ws.async_accept(req, asio::as_tuple(asio::use_awaitable));
    if (aec) co_return;
    ws.binary(true);
    // Early data in the protocol header is the stream's first bytes, as a proxy server reads it.
    if (auto it = seen.Headers.find("sec-websocket-protocol"); it != seen.Headers.end()) {
      if (auto early = core::common::base64::Decode(it->second, core::common::base64::RawURLEncoding); early) {
        greet.insert(greet.begin(), *early);
      }
    }
    for (const auto& m : greet) {
      auto [wec, wn] = co_await ws.async_write(asio::buffer(m), asio::as_tuple(asio::use_awaitable));
      if (wec) co_return;
    }
    for (;;) {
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
        messages.push_back(text);
      }
      cv.notify_all();
      auto [wec, wn] = co_await ws.async_write(msg.data(), asio::as_tuple(asio::use_awaitable));
      if (wec) co_return;
    }
  }

  asio::awaitable<void> accept() {
    for (;;) {
      auto [ec, sock] = co_await acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      asio::co_spawn(ioc, serve(std::move(sock)), asio::detached);
    }
  }
};

WebsocketServer::WebsocketServer() : impl_(std::make_unique<Impl>()) {
  asio::ip::tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), 0);
  impl_->acceptor.open(ep.protocol());
  impl_->acceptor.bind(ep);
  impl_->acceptor.listen();
  port_ = impl_->acceptor.local_endpoint().port();
  asio::co_spawn(impl_->ioc, impl_->accept(), asio::detached);
  thread_ = std::thread([this] { impl_->ioc.run(); });
}

WebsocketServer::~WebsocketServer() {
  impl_->ioc.stop();
  thread_.join();
}

void WebsocketServer::Greet(std::vector<std::string> messages) {
  std::lock_guard l(impl_->mu);
  impl_->greeting = std::move(messages);
}

std::vector<WebsocketServer::Request> WebsocketServer::Requests() const {
  std::lock_guard l(impl_->mu);
  return impl_->requests;
}

std::vector<std::string> WebsocketServer::Messages() const {
  std::lock_guard l(impl_->mu);
  return impl_->messages;
}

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
