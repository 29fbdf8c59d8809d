// Cancellation contexts: a shared cancel state with an optional deadline and a parent.
// Cancelling a context cancels every context below it and wakes every wait bound to it.
//
//   auto [ctx, cancel] = Context::WithTimeout(parent, 5s);
//   auto r = co_await WithContext(ctx, conn->Read(buf));   // ErrDeadlineExceeded after 5 s
//
// How the kit's pieces fit: every task is a coroutine (Task<T>, runtime.hpp) on the pool; a
// wait that must end with a context is bound to an Asio cancellation slot that the context's end
// triggers (CancelSlot: one registration, no extra task, nothing thrown), and every wait of the
// kit (Event, WaitGroup, Channel, Sleep, the Read and Write of net::Conn) honours that
// per-operation cancellation and reports it as an error value (ErrCanceled, or the context's
// own error). Deadlines of contexts and of
// connections are on std::chrono::steady_clock, the clock the timers run on; the injectable
// clock (clock.hpp) measures ages and windows, and drives Sleep when a test's FakeClock asks to.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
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

  // Completes when the context is done (at once if it already is). Honours Asio's per-operation
  // cancellation, so it can be raced against other work; a cancelled wait gives ErrCanceled.
  Task<Status> Wait() const;

  struct State;

  // What a registration runs when its context ends (on an arbitrary thread, outside any lock of
  // the context). One node per registration, linked into the context's list in place.
  struct Waiter : std::enable_shared_from_this<Waiter> {
    virtual ~Waiter() = default;
    virtual void Fire() = 0;

   private:
    friend class Context;
    friend struct State;
    std::weak_ptr<State> ctx;
    Waiter* prev = nullptr;
    Waiter* next = nullptr;
    bool listed = false;  // guarded by the context's mutex
  };

  // Runs fn (on an arbitrary thread) when the context becomes done, at once if it already is.
  // The returned handle unregisters fn when destroyed.
  class Registration {
   public:
    Registration() = default;
    Registration(Registration&&) noexcept;
    Registration& operator=(Registration&&) noexcept;
    ~Registration();

   private:
    friend class Context;
    std::shared_ptr<Waiter> state_;
  };
  [[nodiscard]] Registration OnDone(std::function<void()> fn) const;
  // The same with a waiter of the caller's own type (no separate callback object).
  [[nodiscard]] Registration OnDone(std::shared_ptr<Waiter> w) const;

 private:
  explicit Context(std::shared_ptr<State> s) : state_(std::move(s)) {}
  // False for a context that can never end (Background): waits on it need no race.
  bool canEnd() const;
  template <class T>
  friend Task<Result<T>> WithContext(Context ctx, Task<Result<T>> op);
  friend class CancelSlot;

  std::shared_ptr<State> state_;
};

// Binds the end of a context to Asio per-operation cancellation. Hand Slot() to one operation
// at a time (bind_cancellation_slot); when the context ends, a terminal cancellation reaches it
// on ex (the executor the operation runs on). The enclosing coroutine's own per-operation
// cancellation (`op || other`) is forwarded to the same slot. Costs one registration with the
// context; create and destroy it inside the coroutine that awaits the operation.
//
//   CancelSlot cancel(ctx, ex);
//   co_await timer.async_wait(asio::bind_cancellation_slot(cancel.Slot(), asio::as_tuple(asio::use_awaitable)));
class CancelSlot {
 public:
  CancelSlot(const Context& ctx, Executor ex, asio::cancellation_slot outer = {});
  ~CancelSlot();
  CancelSlot(const CancelSlot&) = delete;
  CancelSlot& operator=(const CancelSlot&) = delete;

  asio::cancellation_slot Slot();

  struct Shared;

 private:
  std::shared_ptr<Shared> shared_;  // also the context's waiter
  asio::cancellation_slot outer_;
  Context::Registration reg_;
};

namespace detail {
// Cancels, when its context ends, whatever operation the current task awaits through the slot of
// its cancellation state: the one WithContext bounds, or one inside it. The cancellation is
// posted to ex, the task's serial executor, and lands only while this object lives; if it finds
// no operation in the slot (the task is between two of them), it tries again until one is there
// or this object is gone. One registration with the context; no task, nothing thrown.
class CancelCurrent {
 public:
  CancelCurrent(const Context& ctx, Executor ex, asio::cancellation_slot slot);
  ~CancelCurrent();
  CancelCurrent(const CancelCurrent&) = delete;
  CancelCurrent& operator=(const CancelCurrent&) = delete;

  struct Shared;

 private:
  std::shared_ptr<Shared> shared_;
  Context::Registration reg_;
};

// Awaits op inside the task WithContext starts for it. When op completed without waiting, Asio
// posts the result back to the caller, so that a loop of such operations cannot nest ever
// deeper into the stack. The caller is suspended on this very strand, so while the stack is
// still shallow the result is handed back directly instead (Asio's flag for "this task already
// waited" skips the post): that saves a trip through the scheduler, most of the cost of a
// bounded operation that wins. Past the budget the post flattens the stack again.
template <class T>
Task<Result<T>> handBackDirectly(Task<Result<T>> op) {
  Result<T> r = co_await std::move(op);
  if (ShallowStack()) (co_await asio::detail::awaitable_thread_has_context_switched{}) = true;
  co_return r;
}

// WithContext where the task has a cancellation state and runs on ex, a serial executor.
template <class T>
Task<Result<T>> inPlace(Context ctx, Executor ex, asio::cancellation_slot slot, Task<Result<T>> op) {
  Result<T> result;
  {
    CancelCurrent cancel(ctx, std::move(ex), slot);
    result = co_await std::move(op);
  }
  if (!result) {
    if (auto e = ctx.Err()) co_return Fail(*e);
  }
  co_return result;
}

// The same in a task started for it.
template <class T>
Task<Result<T>> inPlaceHere(Context ctx, Task<Result<T>> op) {
  auto ex = co_await asio::this_coro::executor;
  asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
  co_return co_await inPlace(std::move(ctx), std::move(ex), state.slot(), std::move(op));
}
}  // namespace detail

// Runs op until it completes or ctx is done, whichever comes first. When ctx ends first, op is
// cancelled through its Asio cancellation slot and the result is ctx.Err(), unless op had
// already produced a value (that value is returned, so nothing op did is lost). op must honour
// Asio cancellation (every operation of the runtime kit does). ctx is taken by value: the task
// may outlive the caller's expression. When op wins this costs one registration with ctx and
// nothing is thrown. In a task of the kit (Spawn, RunSync: they have a cancellation state of their
// own) op runs in place; elsewhere it runs in a task started for it.
template <class T>
Task<Result<T>> WithContext(Context ctx, Task<Result<T>> op) {
  if (auto e = ctx.Err()) co_return Fail(*e);
  if (!ctx.canEnd()) co_return co_await std::move(op);
  auto ex = co_await asio::this_coro::executor;
  asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
  auto outer = state.slot();
  if (outer.is_connected() && IsSerial(ex)) co_return co_await detail::inPlace(ctx, ex, outer, std::move(op));
  // A task of its own, on a serial executor and with a cancellation state, where the branch above
  // applies. Only the caller's own cancellation is forwarded to it from here.
  Executor serial = IsSerial(ex) ? ex : Executor(asio::make_strand(ex));
  std::exception_ptr error;
  Result<T> result;
  {
    CancelSlot forward(Context::Background(), ex, outer);
    auto token = asio::bind_cancellation_slot(forward.Slot(), asio::as_tuple(asio::use_awaitable));
    auto inner = detail::handBackDirectly(detail::inPlaceHere(ctx, std::move(op)));
    std::tie(error, result) = co_await asio::co_spawn(serial, std::move(inner), token);
  }
  if (error) std::rethrow_exception(error);
  co_return result;
}

// Waits d, or less when ctx ends first (then returns ctx.Err()). d is measured on the process
// clock: real time, or the time of a clock::FakeClock that drives sleeps (tests).
Task<Status> Sleep(Context ctx, Duration d);

}  // namespace core::common::task
