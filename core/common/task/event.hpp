// Awaitable one-shot signal and wait group. Never blocks an io thread.
//
//   Event ready;  ... ready.Set();  ... co_await ready.Wait();   // late waiters return at once
//   WaitGroup wg; wg.Add(2); ... wg.Done(); ... co_await wg.Wait();
//
// Both are cheap handles to shared state: copies signal and wait on the same event or group,
// and a pending Wait keeps the state alive. A Wait cancelled through Asio per-operation
// cancellation (the losing side of `a || b`, a context's CancelSlot) ends with ErrCanceled.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>

#include "core/common/errors/errors.hpp"
#include "core/common/task/runtime.hpp"

namespace core::common::task {

class Event {
 public:
  Event();
  // Fires the event; every current and future Wait completes. Idempotent, any thread.
  void Set();
  bool IsSet() const;
  // Completes once Set has been called; ErrCanceled when cancelled through Asio per-operation
  // cancellation first.
  Task<Status> Wait() const;
  // Blocks a thread outside the pool until Set (tests, UI thread).
  void WaitBlocking() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

class WaitGroup {
 public:
  WaitGroup();
  void Add(int n = 1);
  void Done();
  // Completes when the count is zero (at once if it already is); ErrCanceled when cancelled
  // first. A negative count aborts.
  Task<Status> Wait() const;
  // Blocks a thread outside the pool until the count is zero (tests, UI thread).
  void WaitBlocking() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace core::common::task
