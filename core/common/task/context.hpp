// Cancellation contexts: a shared cancel state with an optional deadline and a parent.
// Cancelling a context cancels every context below it and wakes every wait bound to it.
//
//   auto [ctx, cancel] = Context::WithTimeout(parent, 5s);
//   auto r = co_await WithContext(ctx, conn->Read(buf));   // ErrDeadlineExceeded after 5 s
//
// How the kit's pieces fit: every task is a coroutine (Task<T>, runtime.hpp) on the pool;
// a wait that must end early is raced against ctx.Wait() (WithContext, Sleep) or bound to the
// task's Asio cancellation slot, and every wait of the kit (Event, WaitGroup, Channel, the Read
// and Write of net::Conn) honours that per-operation cancellation. Deadlines of contexts and of
// connections are on std::chrono::steady_clock, the clock the timers run on; the injectable
// clock (clock.hpp) is for measuring ages and windows, not for arming timers.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/this_coro.hpp>

#include "core/common/errors/errors.hpp"
#include "core/common/task/runtime.hpp"

namespace core::common::task {

class Context;
// Cancels its context; safe to call more than once and from any thread.
using CancelFunc = std::function<void()>;

class Context {
 public:
  // The root: never cancelled, no deadline.
  static Context Background();
  static std::pair<Context, CancelFunc> WithCancel(Context parent);
  // The earlier of the parent's deadline and now + d.
  static std::pair<Context, CancelFunc> WithTimeout(Context parent, Duration d);
  static std::pair<Context, CancelFunc> WithDeadline(Context parent, TimePoint deadline);

  // True once cancelled or past its deadline.
  bool Done() const;
  // ErrCanceled or ErrDeadlineExceeded once done; nothing before. A context cancelled by its
  // parent reports the parent's error.
  std::optional<errors::Error> Err() const;
  std::optional<TimePoint> Deadline() const;

  // Completes when the context is done (at once if it already is). Cancellable through Asio's
  // per-operation cancellation, so it can be raced against other work; when cancelled it
  // throws system_error(operation_aborted) like Asio's own operations.
  Task<void> Wait() const;

  // Runs fn (on an arbitrary thread) when the context becomes done, at once if it already is.
  // The returned handle unregisters fn when destroyed.
  class Registration {
   public:
    Registration() = default;
    Registration(Registration&&) noexcept;
    Registration& operator=(Registration&&) noexcept;
    ~Registration();

    struct State;

   private:
    friend class Context;
    std::shared_ptr<State> state_;
  };
  [[nodiscard]] Registration OnDone(std::function<void()> fn) const;

  struct State;

 private:
  explicit Context(std::shared_ptr<State> s) : state_(std::move(s)) {}
  // False for a context that can never end (Background): waits on it need no race.
  bool canEnd() const;
  template <class T>
  friend Task<Result<T>> WithContext(Context ctx, Task<Result<T>> op);

  std::shared_ptr<State> state_;
};

// Runs op until it completes or ctx is done, whichever comes first. When ctx wins, op is
// cancelled and the result is ctx.Err(), unless op had already produced a value (that value is
// returned, so nothing op did is lost). op must honour Asio cancellation (every operation of the
// runtime kit does). ctx is taken by value: the task may outlive the caller's expression.
template <class T>
Task<Result<T>> WithContext(Context ctx, Task<Result<T>> op) {
  if (auto e = ctx.Err()) co_return Fail(*e);
  if (!ctx.canEnd()) co_return co_await std::move(op);
  auto ex = co_await asio::this_coro::executor;
  auto [order, opError, opResult, waitError] =
      co_await asio::experimental::make_parallel_group(asio::co_spawn(ex, std::move(op), asio::deferred),
                                                       asio::co_spawn(ex, ctx.Wait(), asio::deferred))
          .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
  (void)waitError;
  if (order[0] == 0) {
    if (opError) std::rethrow_exception(opError);
    co_return std::move(opResult);
  }
  if (!opError && opResult.has_value()) co_return std::move(opResult);
  co_return Fail(ctx.Err().value_or(errors::ErrCanceled));
}

// Waits d, or less when ctx ends first (then returns ctx.Err()).
Task<Status> Sleep(Context ctx, Duration d);

}  // namespace core::common::task
