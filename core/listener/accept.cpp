#include "core/listener/accept.hpp"

#include <boost/asio/steady_timer.hpp>

#include "core/common/task/context.hpp"

namespace core::listener {

namespace task = common::task;

namespace {

Task<void> acceptLoop(std::shared_ptr<common::net::TcpListener> ln, std::shared_ptr<std::atomic<bool>> closed,
                      ConnHandler handle, std::string name) {
  auto pause = std::chrono::milliseconds(5);
  for (;;) {
    auto c = co_await ln->Accept();
    if (!c) {
      if (closed->load() || c.error() == common::errors::ErrClosed) co_return;
      // Passing failures (EMFILE and the like): back off, up to a second, then try again.
      (void)co_await task::Sleep(task::Context::Background(), pause);
      pause = std::min<std::chrono::milliseconds>(pause * 2, std::chrono::seconds(1));
      continue;
    }
    pause = std::chrono::milliseconds(5);
    // The session runs where its connection's socket is served: one thread, no hand-offs.
    auto ex = (*c)->GetExecutor();
    task::Spawn(std::move(ex), handle(std::move(*c)), name);
  }
}

}  // namespace

Result<common::net::AddrPort> UDPListenAddr(std::string_view addr) {
  auto split = common::net::SplitHostPort(addr);
  if (!split) return Fail(split.error());
  const std::string host = split->first.empty() ? "0.0.0.0" : split->first;
  return common::net::ParseAddrPort(common::net::JoinHostPort(host, split->second));
}

void StartAcceptLoop(std::shared_ptr<common::net::TcpListener> ln, std::shared_ptr<std::atomic<bool>> closed,
                     ConnHandler handle, std::string_view name) {
  task::Spawn(task::NewStrand(), acceptLoop(std::move(ln), std::move(closed), std::move(handle), std::string(name)),
              name);
}

}  // namespace core::listener
