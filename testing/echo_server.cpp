/*
 * Echoes bytes back on loopback TCP connections. The constructor opens the listener and spawns an
 * accept loop, which spawns one session task per connection. The destructor closes the listener,
 * and the loop ends once Accept reports ErrClosed.
 */
#include "testing/echo_server.hpp"

#include <cstdio>
#include <cstdlib>
#include <vector>

#include "core/common/net/tcp.hpp"
#include "core/common/task/runtime.hpp"

namespace testing_support {

namespace net = core::common::net;
namespace task = core::common::task;

// Owned jointly by the EchoServer and its accept loop, so the listener outlives the server object
// until the loop has returned.
struct EchoServer::State {
  std::unique_ptr<net::TcpListener> listener;
  std::string greeting;
};

namespace {

task::Task<void> serve(net::ConnPtr c, std::string greeting) {
  if (!greeting.empty()) {
    auto w = co_await c->Write(std::span(reinterpret_cast<const uint8_t*>(greeting.data()), greeting.size()));
    if (!w) co_return;
  }
  std::vector<uint8_t> buf(16 * 1024);
  for (;;) {
    auto n = co_await c->Read(buf);
    if (!n) break;
    // Echoes only the bytes just read, and finishes before the next Read reuses the buffer.
    if (!co_await c->Write(std::span(buf).first(*n))) break;
  }
  (void)c->Close();
}

task::Task<void> acceptLoop(std::shared_ptr<EchoServer::State> s) {
  for (;;) {
    auto c = co_await s->listener->Accept();
    if (!c) {
      // Only a closed listener ends the loop; after another error it goes on accepting.
      if (c.error() == core::common::errors::ErrClosed) co_return;
      continue;
    }
    task::Spawn(serve(*c, s->greeting), "echo session");
  }
}

}  // namespace

EchoServer::EchoServer(std::string greeting) : s_(std::make_shared<State>()) {
  s_->greeting = std::move(greeting);
  // Port 0 lets the system pick a free port, which Port() reads back from the listener.
  auto l = net::ListenTcp(net::AddrPort{net::IPv4::loopback(), 0});
  if (!l) {
    std::fprintf(stderr, "EchoServer: %s\n", l.error().Message().c_str());
    std::abort();
  }
  s_->listener = std::move(*l);
  task::Spawn(acceptLoop(s_), "echo accept");
}

EchoServer::~EchoServer() { (void)s_->listener->Close(); }

uint16_t EchoServer::Port() const { return s_->listener->LocalAddr().port; }

}  // namespace testing_support
