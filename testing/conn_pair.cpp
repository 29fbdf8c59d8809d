/*
 * Listens on loopback, dials that listener and accepts the connection in one coroutine run to
 * completion; a failure prints to stderr and aborts the test program.
 */
#include "testing/conn_pair.hpp"

#include <cstdio>
#include <cstdlib>

#include "core/common/net/tcp.hpp"
#include "core/common/task/context.hpp"

namespace testing_support {

namespace net = core::common::net;
namespace task = core::common::task;

std::pair<net::ConnPtr, net::ConnPtr> TcpPair() {
  // Port 0 lets the kernel pick a free port, which LocalAddr() then gives to the dialer.
  auto listener = net::ListenTcp(net::AddrPort{net::IPv4::loopback(), 0});
  if (!listener) {
    std::fprintf(stderr, "TcpPair: %s\n", listener.error().Message().c_str());
    std::abort();
  }
  auto pair = task::RunSync([](net::TcpListener* l) -> task::Task<std::pair<net::ConnPtr, net::ConnPtr>> {
    auto accepted = l->Accept();
    auto dialed = co_await net::DialTcp(task::Context::Background(), l->LocalAddr());
    auto server = co_await std::move(accepted);
    if (!dialed || !server) co_return std::pair<net::ConnPtr, net::ConnPtr>{};
    co_return std::pair{*dialed, *server};
  }(listener->get()));
  // Both ends are set together or not at all, so testing the first is enough.
  if (!pair.first) {
    std::fprintf(stderr, "TcpPair: could not connect over loopback\n");
    std::abort();
  }
  return pair;
}

}  // namespace testing_support
