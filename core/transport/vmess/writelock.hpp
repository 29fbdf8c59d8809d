// One writer at a time across suspension points: later writers wait their turn in order.
//
//   co_await lock.Lock();
//   WriteLockGuard g{lock};      // unlocks on every way out
//   co_await conn->Write(frame);
#pragma once

#include <deque>
#include <mutex>

#include "core/common/task/event.hpp"

namespace core::transport::vmess {

class WriteLock {
 public:
  common::task::Task<void> Lock();
  void Unlock();

 private:
  std::mutex mu_;
  bool busy_ = false;
  std::deque<common::task::Event> waiters_;
};

struct WriteLockGuard {
  WriteLock& l;
  ~WriteLockGuard() { l.Unlock(); }
};

}  // namespace core::transport::vmess
