// The building block of the kit's awaitable waits (Event, WaitGroup, the in-memory pipe): tasks
// park on the list under its mutex, the way threads wait on a condition variable, and are woken
// from any thread. A parked wait also ends at its deadline or through Asio per-operation
// cancellation. Completions are always posted to the waiter's executor, never run inside
// WakeAll, so a waker may hold its own state's lock.
//
//   std::unique_lock lk(list.Mutex());
//   while (!ready) {                                   // `ready` is guarded by list.Mutex()
//     auto [ec] = co_await list.Wait(lk, std::nullopt, asio::as_tuple(asio::use_awaitable));
//     lk.lock();                                       // Wait returns with lk unlocked
//     if (ec) ...                                      // timed_out or operation_aborted
//   }
//   // elsewhere:  { std::lock_guard l(list.Mutex()); ready = true; list.WakeAll(); }
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/system/error_code.hpp>

#include "core/common/task/runtime.hpp"

namespace core::common::task {

class WaitList {
 public:
  WaitList();
  // Parked waits still on the list end with operation_aborted.
  ~WaitList();
  WaitList(const WaitList&) = delete;
  WaitList& operator=(const WaitList&) = delete;

  // The mutex that guards the list and the owner's state it waits on.
  std::mutex& Mutex() const;

  // lk must hold Mutex(); it is unlocked once the caller is parked (and stays unlocked when
  // the wait completes). Completes with no error after WakeAll, with timed_out at the deadline
  // (at once when it has passed) and with operation_aborted when cancelled.
  template <class Token>
  auto Wait(std::unique_lock<std::mutex>& lk, std::optional<TimePoint> deadline, Token&& token) {
    return asio::async_initiate<Token, void(boost::system::error_code)>(
        [this, &lk, deadline](auto handler) {
          auto ex = asio::get_associated_executor(handler, DefaultExecutor());
          auto slot = asio::get_associated_cancellation_slot(handler);
          park(lk, deadline, slot, [h = std::move(handler), ex](boost::system::error_code ec) mutable {
            asio::post(ex, [h = std::move(h), ec]() mutable { std::move(h)(ec); });
          });
        },
        token);
  }

  // With Mutex() held: completes every parked wait (without error).
  void WakeAll();
  // With Mutex() held: true when nobody is parked.
  bool Empty() const;

  struct Core;
  struct Node;

 private:
  using Completion = std::move_only_function<void(boost::system::error_code)>;
  void park(std::unique_lock<std::mutex>& lk, std::optional<TimePoint> deadline, asio::cancellation_slot slot,
            Completion done);
  std::shared_ptr<Core> core_;
};

}  // namespace core::common::task
