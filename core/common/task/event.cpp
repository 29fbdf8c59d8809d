#include "core/common/task/event.hpp"

#include <condition_variable>
#include <cstdio>
#include <cstdlib>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/common/task/context.hpp"
#include "core/common/task/waitlist.hpp"

namespace core::common::task {

void checkNotIoThread();

namespace {

// Parks the calling task on list until woken; a cancelled wait gives ErrCanceled.
template <class Ready>
Task<Status> parkUntil(WaitList& list, Ready ready) {
  asio::cancellation_state cs = co_await asio::this_coro::cancellation_state;
  std::unique_lock lk(list.Mutex());
  if (ready()) co_return Status{};
  if (Cancelled(cs)) co_return Fail(errors::ErrCanceled);
  auto [ec] = co_await list.Wait(lk, std::nullopt, asio::as_tuple(asio::use_awaitable));
  if (ec) co_return Fail(errors::FromErrorCode(ec));
  co_return Status{};
}

}  // namespace

struct Event::State {
  WaitList list;
  std::atomic<bool> set{false};
  std::condition_variable cv;  // for WaitBlocking only
};

Event::Event() : state_(std::make_shared<State>()) {}

void Event::Set() {
  std::lock_guard l(state_->list.Mutex());
  if (state_->set.load(std::memory_order_relaxed)) return;
  state_->set.store(true, std::memory_order_release);
  state_->list.WakeAll();
  state_->cv.notify_all();
}

bool Event::IsSet() const { return state_->set.load(std::memory_order_acquire); }

Task<Status> Event::Wait() const {
  // The state is held by the task itself, so the Event may go away while a wait is pending.
  return [](std::shared_ptr<State> s) -> Task<Status> {
    if (s->set.load(std::memory_order_acquire)) co_return Status{};
    co_return co_await parkUntil(s->list, [&] { return s->set.load(std::memory_order_relaxed); });
  }(state_);
}

void Event::WaitBlocking() const {
  checkNotIoThread();
  std::unique_lock lk(state_->list.Mutex());
  state_->cv.wait(lk, [&] { return state_->set.load(std::memory_order_relaxed); });
}

struct WaitGroup::State {
  WaitList list;
  int count = 0;  // guarded by list.Mutex()
  std::condition_variable cv;
};

WaitGroup::WaitGroup() : state_(std::make_shared<State>()) {}

void WaitGroup::Add(int n) {
  std::lock_guard l(state_->list.Mutex());
  state_->count += n;
  if (state_->count < 0) {
    // Like a negative counter in any wait group: a programming fault that would otherwise
    // wake waiters early and hide the bug.
    std::fprintf(stderr, "WaitGroup: negative counter\n");
    std::abort();
  }
  if (state_->count == 0) {
    state_->list.WakeAll();
    state_->cv.notify_all();
  }
}

void WaitGroup::Done() { Add(-1); }

Task<Status> WaitGroup::Wait() const {
  return [](std::shared_ptr<State> s) -> Task<Status> {
    co_return co_await parkUntil(s->list, [&] { return s->count == 0; });
  }(state_);
}

void WaitGroup::WaitBlocking() const {
  checkNotIoThread();
  std::unique_lock lk(state_->list.Mutex());
  state_->cv.wait(lk, [&] { return state_->count == 0; });
}

}  // namespace core::common::task
