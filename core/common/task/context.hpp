// Cancellation contexts: a shared cancel state with an optional deadline and a parent.
// Cancelling a context cancels every context below it and wakes every wait bound to it.
//
//   auto [ctx, cancel] = Context::WithTimeout(parent, 5s);
//   auto r = co_await WithContext(ctx, conn->Read(buf));   // ErrDeadlineExceeded after 5 s
//
// How the kit's pieces fit: every task is a coroutine (Task<T>, runtime.hpp) on the pool; a
// wait that must end with a context is bound to an Asio cancellation slot that the context's end
// triggers (CancelSlot: one registration, nothing thrown; WithContext gives the operation it
// bounds a task and a signal of its own), and every wait of the kit (Event, WaitGroup, Channel,
// Sleep, the Read and Write of net::Conn) honours that per-operation cancellation and reports it
// as an error value (ErrCanceled, or the context's own error). Deadlines of contexts and of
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
    friend class CancelSlot;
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
// context and no allocation once the thread has used one before (the state is recycled);
// create and destroy it inside the coroutine that awaits the operation. ownerOnEx says that
// coroutine runs on ex too: with a serial ex nothing then needs a lock.
//
//   CancelSlot cancel(ctx, ex);
//   co_await timer.async_wait(asio::bind_cancellation_slot(cancel.Slot(), asio::as_tuple(asio::use_awaitable)));
class CancelSlot {
 public:
  CancelSlot(const Context& ctx, Executor ex, asio::cancellation_slot outer = {}, bool ownerOnEx = true);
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
// The task a bounded operation runs in. Once its signal has fired, the task's cancellation state
// says so, and every wait of the kit that the operation starts after that ends at once with
// ErrCanceled; none throws from a co_await (Asio's default for a cancelled task).
template <class T>
Task<Result<T>> bounded(Task<Result<T>> op) {
  co_await asio::this_coro::throw_if_cancelled(false);
  co_return co_await std::move(op);
}
}  // namespace detail

// Runs op until it completes or ctx is done, whichever comes first. When ctx ends first, op is
// cancelled and the result is ctx.Err(), unless op had already produced a value (that value is
// returned, so nothing op did is lost). op runs in a task of its own on the caller's serial
// executor (a strand of the caller's when that is not serial), started with a cancellation
// signal of its own: the end of ctx, and the caller's own per-operation cancellation, emit that
// signal. The wait op is in then ends through its slot, and any later wait of the kit inside op
// ends at once. op must honour Asio cancellation (every operation of the runtime kit does). ctx
// is taken by value: the task may outlive the caller's expression. When op wins this costs one
// task start and one registration with ctx, and nothing is thrown or allocated beyond what Asio
// recycles.
template <class T>
Task<Result<T>> WithContext(Context ctx, Task<Result<T>> op) {
  if (auto e = ctx.Err()) co_return Fail(*e);
  if (!ctx.canEnd()) co_return co_await std::move(op);
  auto ex = co_await asio::this_coro::executor;
  asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
  const bool callerSerial = IsSerial(ex);
  Executor serial = callerSerial ? std::move(ex) : Executor(asio::make_strand(ex));
  std::exception_ptr error;
  Result<T> result;
  {
    CancelSlot cancel(ctx, serial, state.slot(), callerSerial);
    auto token = asio::bind_cancellation_slot(cancel.Slot(), asio::as_tuple(asio::use_awaitable));
    auto inner = detail::bounded(std::move(op));
    std::tie(error, result) = co_await asio::co_spawn(serial, std::move(inner), token);
  }
  if (error) std::rethrow_exception(error);
  if (!result) {
    if (auto e = ctx.Err()) co_return Fail(*e);
  }
  co_return result;
}

// True when the calling task has been cancelled through Asio per-operation cancellation (its
// bounded operation's context ended while it ran between two waits): a wait of the kit then
// ends at once instead of starting.
inline bool Cancelled(const asio::cancellation_state& cs) { return cs.cancelled() != asio::cancellation_type::none; }

// Waits d, or less when ctx ends first (then returns ctx.Err()). d is measured on the process
// clock: real time, or the time of a clock::FakeClock that drives sleeps (tests).
Task<Status> Sleep(Context ctx, Duration d);

}  // namespace core::common::task
