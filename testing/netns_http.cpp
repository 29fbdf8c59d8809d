/*
 * Serves HTTP and UDP echo from one thread that first enters the other namespace, since a socket
 * belongs to the namespace of the thread that creates it. That thread opens the listeners, reports
 * through a promise whether this worked, and then runs the io_context. Each port has an accept
 * loop that spawns one coroutine per connection. As all coroutines run on this single thread, they
 * need no locks. The destructor stops the context and joins the thread.
 */
#include "testing/netns_http.hpp"

#include <future>
#include <string>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

namespace testing_support {

namespace {

namespace asio = boost::asio;
using asio::ip::tcp;

asio::awaitable<void> serve(tcp::socket s, uint16_t port) {
  try {
    asio::streambuf req;
    co_await asio::async_read_until(s, req, "\r\n\r\n", asio::use_awaitable);
    std::string head(asio::buffers_begin(req.data()), asio::buffers_end(req.data()));
    // For "GET /bytes/10 HTTP/1.1" the spaces are at 3 and 13, so path is the 9 characters from 4
    // on.
    const auto sp = head.find(' '), sp2 = head.find(' ', sp + 1);
    const std::string path = head.substr(sp + 1, sp2 - sp - 1);
    size_t size = 0;
    std::string body;
    if (path.rfind("/bytes/", 0) == 0) {
      // Text that is not a number makes stoull throw, and the connection then closes without a
      // reply.
      size = std::stoull(path.substr(7));
    } else {
      body = "hello from " + std::to_string(port) + "\n";
      size = body.size();
    }
    const std::string header = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(size) +
                               "\r\nConnection: close\r\nContent-Type: text/plain\r\n\r\n";
    co_await asio::async_write(s, asio::buffer(header), asio::use_awaitable);
    // An empty body means a /bytes/ request. For /bytes/0 the loop below does not run and the
    // header is the whole reply.
    if (!body.empty()) {
      co_await asio::async_write(s, asio::buffer(body), asio::use_awaitable);
    } else {
      // One block is sent repeatedly, so a large N needs no N bytes of memory: 1000000 goes out as
      // three blocks of 262144 and one of 213568.
      const std::string chunk(256 * 1024, 'x');
      for (size_t left = size; left > 0;) {
        const size_t n = std::min(left, chunk.size());
        co_await asio::async_write(s, asio::buffer(chunk.data(), n), asio::use_awaitable);
        left -= n;
      }
    }
    // The overload with an error code does not throw when the peer is already gone.
    boost::system::error_code ec;
    s.shutdown(tcp::socket::shutdown_send, ec);
  } catch (const std::exception&) {
  }
}

asio::awaitable<void> acceptLoop(tcp::acceptor a, uint16_t port) {
  for (;;) {
    // as_tuple returns the error instead of throwing it, so one failed accept does not end the
    // loop for this port.
    auto [ec, s] = co_await a.async_accept(asio::as_tuple(asio::use_awaitable));
    if (ec) {
      if (ec == asio::error::operation_aborted) co_return;
      continue;
    }
    asio::co_spawn(a.get_executor(), serve(std::move(s), port), asio::detached);
  }
}

asio::awaitable<void> echoLoop(asio::ip::udp::socket s) {
  // Larger than any UDP payload, so no datagram is cut short.
  std::vector<uint8_t> buf(65536);
  for (;;) {
    asio::ip::udp::endpoint from;
    auto [ec, n] = co_await s.async_receive_from(asio::buffer(buf), from, asio::as_tuple(asio::use_awaitable));
    if (ec == asio::error::operation_aborted) co_return;
    if (ec) continue;
    // The send is awaited before the next receive reuses buf. Its result is dropped so that one
    // unreachable sender does not stop the echo.
    auto [wec, w] = co_await s.async_send_to(asio::buffer(buf.data(), n), from, asio::as_tuple(asio::use_awaitable));
    (void)wec;
    (void)w;
  }
}

}  // namespace

struct NetnsHttpServer::Impl {
  asio::io_context io;
};

NetnsHttpServer::NetnsHttpServer(const InnerNetns& ns, std::vector<uint16_t> ports, const std::string& udpEcho)
    : impl_(std::make_unique<Impl>()) {
  std::promise<bool> started;
  auto ready = started.get_future();
  // ns and started are captured by reference and must not be used after set_value, which lets the
  // constructor return. ports and udpEcho are copies.
  thread_ = std::thread([this, &ns, ports, udpEcho, &started] {
    // Sockets made on this thread live in the namespace.
    if (!ns.EnterThisThread()) return started.set_value(false);
    try {
      for (uint16_t p : ports) {
        tcp::acceptor a(impl_->io, tcp::endpoint(tcp::v4(), p));
        a.listen(1024);
        // The coroutine first runs inside io.run(), but the kernel already queues connections from
        // listen() on, so clients may connect as soon as the constructor returns.
        asio::co_spawn(impl_->io, acceptLoop(std::move(a), p), asio::detached);
      }
      if (!udpEcho.empty()) {
        // Bound to the address itself, so that replies leave from it.
        asio::ip::udp::socket echo(impl_->io, asio::ip::udp::endpoint(asio::ip::make_address(udpEcho), 7));
        asio::co_spawn(impl_->io, echoLoop(std::move(echo)), asio::detached);
      }
    } catch (const std::exception&) {
      return started.set_value(false);
    }
    started.set_value(true);
    // Keeps run() from returning when nothing is pending, as with no ports and no echo address.
    auto guard = asio::make_work_guard(impl_->io);
    impl_->io.run();
  });
  ready_ = ready.get();
}

NetnsHttpServer::~NetnsHttpServer() {
  // The accept loops do not end by themselves, so stop() must come before join(). If run() has not
  // been entered yet, it returns at once on a stopped context.
  impl_->io.stop();
  if (thread_.joinable()) thread_.join();
}

}  // namespace testing_support
