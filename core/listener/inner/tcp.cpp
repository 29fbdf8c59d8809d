/*
 * Joins the core's HTTP client to the tunnel by an in-memory pipe: New stores the queue and
 * installs HandleTcp, and each call queues one end and returns the other.
 */
#include "core/listener/inner/tcp.hpp"

#include <atomic>

#include "core/adapter/inbound/inbound.hpp"
#include "core/common/net/pipe.hpp"
#include "core/component/http/inner.hpp"

namespace core::listener::inner {

namespace {
std::atomic<constant::TCPQueue>& queue() {
  static std::atomic<constant::TCPQueue> q;
  return q;
}
}  // namespace

void New(constant::TCPQueue in) {
  // Taken before the move, which may leave in null.
  const bool on = in != nullptr;
  queue().store(std::move(in));
  component::http::SetHandleTcp(on ? component::http::TcpHandler(HandleTcp) : component::http::TcpHandler());
}

common::task::Task<common::net::ConnPtr> HandleTcp(std::string address, std::string host) {
  auto [nearEnd, farEnd] = common::net::Pipe();
  auto q = queue().load();
  if (!q) {
    // Nobody serves the far end: the caller sees the end of the stream.
    (void)farEnd->Close();
    co_return nearEnd;
  }
  auto ctx = adapter::inbound::NewInner(farEnd, address, host);
  // A failed send leaves nobody to serve the far end; closing it ends the caller's stream.
  if (!co_await q->Send(ctx)) (void)farEnd->Close();
  co_return nearEnd;
}

}  // namespace core::listener::inner
