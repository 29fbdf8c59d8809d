/*
 * Keeps one flag under the wait list's mutex: Lock parks while it is set, TryLock gives up at
 * once, and Unlock clears it and wakes every waiter, each of which may have to park again.
 */
#include "core/common/task/mutex.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace core::common::task {

Task<Result<AsyncMutex::Guard>> AsyncMutex::Lock(std::optional<TimePoint> deadline) {
  auto cs = co_await asio::this_coro::cancellation_state;
  std::unique_lock lk(waiters_.Mutex());
  while (locked_) {
    if (cs.cancelled() != asio::cancellation_type::none) co_return Fail(errors::ErrCanceled);
    auto [ec] = co_await waiters_.Wait(lk, deadline, asio::as_tuple(asio::use_awaitable));
    // Wait comes back with lk unlocked, and another task may have taken the lock meanwhile, so the
    // loop tests locked_ again under the mutex.
    lk.lock();
    if (ec == asio::error::timed_out) co_return Fail(errors::ErrTimeout);
    if (ec) co_return Fail(errors::ErrCanceled);
  }
  locked_ = true;
  co_return Guard(this);
}

std::optional<AsyncMutex::Guard> AsyncMutex::TryLock() {
  std::lock_guard l(waiters_.Mutex());
  if (locked_) return std::nullopt;
  locked_ = true;
  return Guard(this);
}

void AsyncMutex::Unlock() {
  std::lock_guard l(waiters_.Mutex());
  locked_ = false;
  waiters_.WakeAll();
}

}  // namespace core::common::task
