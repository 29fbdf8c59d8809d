/*
 * Passes one lock between coroutines in arrival order: Lock queues an event while busy_ is set,
 * and Unlock sets the oldest one or, with none queued, clears busy_.
 */
#include "core/transport/vmess/writelock.hpp"

#include <optional>

namespace core::transport::vmess {

common::task::Task<void> WriteLock::Lock() {
  std::optional<common::task::Event> turn;
  {
    std::lock_guard l(mu_);
    if (!busy_) {
      busy_ = true;
    } else {
      turn.emplace();
      waiters_.push_back(*turn);
    }
  }
  // Waits after mu_ is released, so Unlock can take it.
  if (turn) co_await turn->Wait();
}

void WriteLock::Unlock() {
  std::optional<common::task::Event> next;
  {
    std::lock_guard l(mu_);
    if (waiters_.empty()) {
      busy_ = false;
      return;
    }
    next = waiters_.front();
    waiters_.pop_front();
  }
  next->Set();  // the turn passes on; busy_ stays set
}

}  // namespace core::transport::vmess
