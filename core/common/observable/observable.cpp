#include "core/common/observable/observable.hpp"

#include <algorithm>
#include <vector>

namespace core::common::observable {

const errors::Error ErrObservableClosed = errors::Error::Sentinel("observable is closed");

namespace detail {

namespace {

// How many io-pool threads are inside a WaitGuard right now.
std::atomic<size_t> gIoWaiting{0};

// The fan-outs waiting for room. Every WaitGuard entry wakes them so that they re-check
// whether their drainer can still run. The count lets the common case skip the lock.
struct Waiters {
  std::mutex mu;
  std::vector<std::shared_ptr<Waker>> list;
  std::atomic<size_t> count{0};
};
Waiters& waiters() {
  static Waiters* w = new Waiters();  // never destroyed: fan-out threads may outlive statics
  return *w;
}

void wakeWaiters() {
  auto& w = waiters();
  if (w.count.load() == 0) return;
  std::vector<std::shared_ptr<Waker>> copy;
  {
    std::lock_guard l(w.mu);
    copy = w.list;
  }
  for (auto& x : copy) x->Wake();
}

}  // namespace

bool InIoThread() { return task::Runtime::Get().InIoThread(); }

std::shared_ptr<ThreadState> CurrentThread() {
  thread_local std::shared_ptr<ThreadState> self = [] {
    auto s = std::make_shared<ThreadState>();
    s->io = InIoThread();
    return s;
  }();
  return self;
}

bool PoolCanRun() { return gIoWaiting.load() < task::Runtime::Get().Threads(); }

void AddWaiter(std::shared_ptr<Waker> w) {
  auto& ws = waiters();
  std::lock_guard l(ws.mu);
  ws.list.push_back(std::move(w));
  ws.count.store(ws.list.size());
}

void RemoveWaiter(const Waker* w) {
  auto& ws = waiters();
  std::lock_guard l(ws.mu);
  auto it = std::find_if(ws.list.begin(), ws.list.end(), [w](const auto& p) { return p.get() == w; });
  if (it != ws.list.end()) ws.list.erase(it);
  ws.count.store(ws.list.size());
}

const void*& CurrentFanOut() {
  thread_local const void* fanOut = nullptr;
  return fanOut;
}

}  // namespace detail

WaitGuard::WaitGuard() : self_(detail::CurrentThread()) {
  if (self_->waits.fetch_add(1) == 0 && self_->io) detail::gIoWaiting.fetch_add(1);
  detail::wakeWaiters();
}

WaitGuard::~WaitGuard() {
  if (self_->waits.fetch_sub(1) == 1 && self_->io) detail::gIoWaiting.fetch_sub(1);
}

}  // namespace core::common::observable
