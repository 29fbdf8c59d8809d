#include "core/component/http/inner.hpp"

#include <atomic>
#include <chrono>
#include <memory>

#include "core/common/net/pipe.hpp"
#include "core/common/task/context.hpp"
#include "core/component/dialer/dialer.hpp"
#include "core/log/log.hpp"

namespace core::component::http {

namespace {

using common::task::Context;

// The dial limit of the stand-in (the caller's own context usually ends first).
constexpr std::chrono::seconds kStandInDialTimeout{30};

std::atomic<std::shared_ptr<const TcpHandler>>& installed() {
  static std::atomic<std::shared_ptr<const TcpHandler>> handler;
  return handler;
}

Task<common::net::ConnPtr> dialStraightOut(std::string address, std::string host) {
  (void)host;
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), kStandInDialTimeout);
  auto conn = co_await component::dialer::DialContext(ctx, "tcp", address);
  cancel();
  if (conn) co_return *conn;
  log::Warnln("[HTTP] dial %s failed: %s", address, conn.error());
  auto [mine, theirs] = common::net::Pipe();
  (void)theirs->Close();
  co_return mine;
}

}  // namespace

void SetHandleTcp(TcpHandler handler) {
  installed().store(handler ? std::make_shared<const TcpHandler>(std::move(handler)) : nullptr);
}

Task<common::net::ConnPtr> HandleTcp(std::string address, std::string host) {
  if (auto h = installed().load()) co_return co_await (*h)(std::move(address), std::move(host));
  co_return co_await dialStraightOut(std::move(address), std::move(host));
}

}  // namespace core::component::http
