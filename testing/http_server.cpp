/*
 * Provides a loopback HTTP/1.1 server that answers from a table of routes, and a blocking GET
 * client, both on Boost.Beast coroutines. The server runs its own io_context on one thread, where
 * accept spawns a serve coroutine for each connection. Route and Hits are called from other
 * threads and share the tables with serve under a mutex. HttpGet needs no thread: it runs a
 * private io_context on the caller's until the request is done.
 */
#include "testing/http_server.hpp"

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/url/parse.hpp>

#include "core/common/format/format.hpp"

namespace testing_support {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;

struct HttpServer::Impl {
  asio::io_context ioc;
  asio::ip::tcp::acceptor acceptor{ioc};
  mutable std::mutex mu;
  std::map<std::string, std::pair<unsigned, std::string>> routes;
  std::map<std::string, int> hits;

  // Handles the requests of one connection in turn. The 30 seconds start again with each request
  // and cover reading it and writing the answer.
  asio::awaitable<void> serve(asio::ip::tcp::socket sock) {
    beast::tcp_stream stream(std::move(sock));
    beast::flat_buffer buf;
    for (;;) {
      http::request<http::string_body> req;
      stream.expires_after(std::chrono::seconds(30));
      auto [ec, n] = co_await http::async_read(stream, buf, req, asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      const std::string target(req.target());
      http::response<http::string_body> res;
      {
        std::lock_guard lock(mu);
        // Counted for unknown targets too. The target includes the query, so "/a?x=1" does not
        // match a route "/a".
        ++hits[target];
        auto it = routes.find(target);
        if (it == routes.end()) {
          res.result(http::status::not_found);
          res.body() = "not found";
        } else {
          res.result(it->second.first);
          res.body() = it->second.second;
        }
      }
      res.version(11);
      res.keep_alive(req.keep_alive());
      // Sets Content-Length from the body, so it must come after the body is filled in.
      res.prepare_payload();
      auto [wec, wn] = co_await http::async_write(stream, res, asio::as_tuple(asio::use_awaitable));
      if (wec || !res.keep_alive()) co_return;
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

// Port 0 lets the system choose. The acceptor is listening before the thread starts, so clients
// can connect as soon as the constructor returns.
HttpServer::HttpServer() : impl_(std::make_unique<Impl>()) {
  asio::ip::tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), 0);
  impl_->acceptor.open(ep.protocol());
  impl_->acceptor.bind(ep);
  impl_->acceptor.listen();
  port_ = impl_->acceptor.local_endpoint().port();
  asio::co_spawn(impl_->ioc, impl_->accept(), asio::detached);
  thread_ = std::thread([this] { impl_->ioc.run(); });
}

// stop makes run return without waiting for open connections; the join must come before impl_ is
// destroyed.
HttpServer::~HttpServer() {
  impl_->ioc.stop();
  thread_.join();
}

// Replaces an existing route; requests handled from then on get the new answer.
void HttpServer::Route(const std::string& path, unsigned status, std::string body) {
  std::lock_guard lock(impl_->mu);
  impl_->routes[path] = {status, std::move(body)};
}

int HttpServer::Hits(const std::string& path) const {
  std::lock_guard lock(impl_->mu);
  auto it = impl_->hits.find(path);
  return it == impl_->hits.end() ? 0 : it->second;
}

std::string HttpServer::Url(const std::string& path) const {
  return core::Sprintf("http://127.0.0.1:%d%s", port_, path);
}

// The limit is set once, so connecting, writing and reading share it: if connecting takes 2 of 5
// seconds, 3 are left for the rest.
core::Result<std::string> HttpGet(std::string_view url, std::chrono::milliseconds limit) {
  auto u = boost::urls::parse_uri(url);
  if (!u || u->scheme() != "http") return core::Fail(core::Errorf("unsupported url %s", url));
  const std::string host(u->host());
  const std::string port = u->has_port() ? std::string(u->port()) : "80";
  std::string target(u->encoded_target());
  if (target.empty()) target = "/";

  asio::io_context ioc;
  core::Result<std::string> out = core::Fail("request did not finish");
  // Kept in a named variable because the coroutine reaches its captures through the lambda object,
  // which must live until ioc.run returns.
  auto run = [&]() -> asio::awaitable<void> {
    beast::tcp_stream stream(ioc);
    stream.expires_after(limit);
    asio::ip::tcp::resolver resolver(ioc);
    auto [rec, results] = co_await resolver.async_resolve(host, port, asio::as_tuple(asio::use_awaitable));
    if (rec) {
      out = core::Fail(rec.message());
      co_return;
    }
    auto [cec, ep] = co_await stream.async_connect(results, asio::as_tuple(asio::use_awaitable));
    if (cec) {
      out = core::Fail(core::common::errors::FromErrorCode(cec));
      co_return;
    }
    http::request<http::empty_body> req(http::verb::get, target, 11);
    req.set(http::field::host, host);
    req.keep_alive(false);
    auto [wec, wn] = co_await http::async_write(stream, req, asio::as_tuple(asio::use_awaitable));
    if (wec) {
      out = core::Fail(core::common::errors::FromErrorCode(wec));
      co_return;
    }
    beast::flat_buffer buf;
    http::response_parser<http::string_body> parser;
    // Raises Beast's default body limit to 512 MiB, so that large downloads do not fail.
    parser.body_limit(512 * 1024 * 1024);
    auto [rdec, rn] = co_await http::async_read(stream, buf, parser, asio::as_tuple(asio::use_awaitable));
    if (rdec) {
      out = core::Fail(core::common::errors::FromErrorCode(rdec));
      co_return;
    }
    auto res = parser.release();
    // Any status but 200 is a failure, redirects included.
    if (res.result_int() != 200) {
      out = core::Fail(core::Errorf("bad status: %d", res.result_int()));
      co_return;
    }
    out = std::move(res.body());
  };
  asio::co_spawn(ioc, run(), asio::detached);
  ioc.run();
  return out;
}

}  // namespace testing_support
