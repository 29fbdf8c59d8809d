// Cancellation contexts: a shared cancel state with an optional deadline and a parent.
// Cancelling a context cancels every context below it and wakes every wait bound to it.
//
//   auto [ctx, cancel] = Context::WithTimeout(parent, 5s);
//   auto r = co_await WithContext(ctx, conn->Read(buf));   // ErrDeadlineExceeded after 5 s
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include <boost/asio/experimental/awaitable_operators.hpp>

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
  static std::pair<Context, CancelFunc> WithCancel(const Context& parent);
  // The earlier of the parent's deadline and now + d.
  static std::pair<Context, CancelFunc> WithTimeout(const Context& parent, Duration d);
  static std::pair<Context, CancelFunc> WithDeadline(const Context& parent, TimePoint deadline);

  // True once cancelled or past its deadline.
  bool Done() const;
  // ErrCanceled or ErrDeadlineExceeded once done; nothing before.
  std::optional<errors::Error> Err() const;
  std::optional<TimePoint> Deadline() const;

  // Completes when the context is done (at once if it already is). Cancellable through Asio's
  // per-operation cancellation, so it can be raced against other work.
  Task<void> Wait() const;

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
    struct State;
    std::shared_ptr<State> state_;
  };
  [[nodiscard]] Registration OnDone(std::function<void()> fn) const;

  struct State;

 private:
  explicit Context(std::shared_ptr<State> s) : state_(std::move(s)) {}
  std::shared_ptr<State> state_;
};

// Runs op until it completes or ctx is done, whichever comes first. When ctx wins, op is
// cancelled and the result is ctx.Err(). op must honour Asio cancellation (every operation of
// the runtime kit does).
template <class T>
Task<Result<T>> WithContext(const Context& ctx, Task<Result<T>> op) {
  using namespace boost::asio::experimental::awaitable_operators;
  if (auto e = ctx.Err()) co_return Fail(*e);
  auto r = co_await (std::move(op) || ctx.Wait());
  if (r.index() == 0) co_return std::move(std::get<0>(r));
  co_return Fail(ctx.Err().value_or(errors::ErrCanceled));
}

// Waits d, or less when ctx ends first (then returns ctx.Err()).
Task<Status> Sleep(const Context& ctx, Duration d);

}  // namespace core::common::task
