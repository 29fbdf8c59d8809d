#include "core/listener/base.hpp"

#include <atomic>

#include "core/adapter/inbound/inbound.hpp"
#include "core/adapter/outbound/base.hpp"
#include "core/common/collections/sharded_map.hpp"
#include "core/common/task/context.hpp"

namespace core::listener {

namespace task = common::task;
namespace net = common::net;

namespace {

Task<void> acceptLoop(std::shared_ptr<net::TcpListener> ln, std::shared_ptr<std::atomic<bool>> closed,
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

net::ListenOptions InboundListenOptions() {
  net::ListenOptions opts;
  if (adapter::inbound::Tfo()) opts.control = net::FastOpen(kFastOpenQueue);
  // Every accepted connection gets keep-alive; set on the listening socket, they inherit it.
  opts.keepAlive = adapter::outbound::kTCPKeepAlivePeriod;
  return opts;
}

Result<net::AddrPort> UDPListenAddr(std::string_view addr) {
  auto split = net::SplitHostPort(addr);
  if (!split) return Fail(split.error());
  const std::string host = split->first.empty() ? "0.0.0.0" : split->first;
  return net::ParseAddrPort(net::JoinHostPort(host, split->second));
}

void StartAcceptLoop(std::shared_ptr<net::TcpListener> ln, std::shared_ptr<std::atomic<bool>> closed,
                     ConnHandler handle, std::string_view name) {
  auto ex = ln->GetExecutor();
  task::Spawn(std::move(ex), acceptLoop(std::move(ln), std::move(closed), std::move(handle), std::string(name)), name);
}

void StartAcceptLoops(const net::TcpListenerGroup& group, std::shared_ptr<std::atomic<bool>> closed,
                      const ConnHandler& handle, std::string_view name) {
  for (const auto& m : group.Members()) StartAcceptLoop(m, closed, handle, name);
}

struct PortListener::State {
  std::string addr;
  std::unique_ptr<net::TcpListenerGroup> ln;
  std::shared_ptr<std::atomic<bool>> closed = std::make_shared<std::atomic<bool>>(false);
  // The connections being served, so that closing the listener closes them too. Sharded: every
  // io thread adds and removes one entry per connection.
  common::collections::ShardedMap<uint64_t, net::ConnPtr> owned;
  std::atomic<uint64_t> next{0};
};

namespace {

// Runs a handler on a connection the listener owns until the handler ends.
Task<void> owned(std::weak_ptr<PortListener::State> weak, net::ConnPtr c, ConnHandler handle);

}  // namespace

PortListener::PortListener() : s_(std::make_shared<State>()) {}

PortListener::~PortListener() { (void)Close(); }

std::string PortListener::RawAddress() const { return s_->addr; }

std::string PortListener::Address() const { return s_->ln ? s_->ln->LocalAddr().String() : ""; }

net::AddrPort PortListener::LocalAddr() const { return s_->ln ? s_->ln->LocalAddr() : net::AddrPort{}; }

bool PortListener::Closed() const { return s_->closed->load(); }

Status PortListener::Close() {
  s_->closed->store(true);
  Status result;
  if (s_->ln) result = s_->ln->Close();
  for (auto& c : s_->owned.TakeAll()) (void)c->Close();
  return result;
}

Status PortListener::serve(std::string addr, const net::ListenOptions& opts, ConnHandler handle,
                           std::string_view name) {
  auto ln = net::ListenGroup("tcp", addr, opts);
  if (!ln) return Fail(ln.error());
  s_->addr = std::move(addr);
  s_->ln = std::move(*ln);
  std::weak_ptr<State> weak = s_;
  ConnHandler run = [weak, handle = std::move(handle)](net::ConnPtr c) -> Task<void> {
    return owned(weak, std::move(c), handle);
  };
  StartAcceptLoops(*s_->ln, s_->closed, run, name);
  return {};
}

namespace {

Task<void> owned(std::weak_ptr<PortListener::State> weak, net::ConnPtr c, ConnHandler handle) {
  auto s = weak.lock();
  if (!s) {
    (void)c->Close();
    co_return;
  }
  const uint64_t id = s->next.fetch_add(1, std::memory_order_relaxed);
  s->owned.Put(id, c);
  // Close sets closed before it takes the entries: a connection added after that is seen here.
  if (s->closed->load()) {
    s->owned.Take(id);
    (void)c->Close();
    co_return;
  }
  auto served = handle(c);
  co_await std::move(served);
  s->owned.Take(id);
}

}  // namespace

}  // namespace core::listener
