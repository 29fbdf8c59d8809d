// A lock for tasks: waiting for it parks the task instead of blocking its thread, so it may be
// held across co_await (a frame written in several pieces, a handshake).
//
//   auto held = co_await mu.Lock();          // Result<AsyncMutex::Guard>
//   if (!held) co_return Fail(held.error()); // cancelled, or past the deadline
//   co_await conn->Write(frame);             // the guard unlocks when it goes
#pragma once

#include <optional>

#include "core/common/errors/errors.hpp"
#include "core/common/task/waitlist.hpp"

namespace core::common::task {

class AsyncMutex {
 public:
  // Unlocks its mutex when destroyed (unless moved from).
  class Guard {
   public:
    Guard() = default;
    explicit Guard(AsyncMutex* m) : m_(m) {}
    Guard(Guard&& o) noexcept : m_(std::exchange(o.m_, nullptr)) {}
    Guard& operator=(Guard&& o) noexcept {
      if (this != &o) {
        release();
        m_ = std::exchange(o.m_, nullptr);
      }
      return *this;
    }
    ~Guard() { release(); }
    void release() {
      if (m_) std::exchange(m_, nullptr)->Unlock();
    }

   private:
    AsyncMutex* m_ = nullptr;
  };

  // Waits until the lock is free and takes it. Fails with ErrTimeout at the deadline and with
  // ErrCanceled when the wait is cancelled; the lock is then not held.
  Task<Result<Guard>> Lock(std::optional<TimePoint> deadline = std::nullopt);
  // Takes the lock when it is free; never waits.
  std::optional<Guard> TryLock();
  void Unlock();

 private:
  WaitList waiters_;
  bool locked_ = false;  // guarded by waiters_.Mutex()
};

}  // namespace core::common::task
