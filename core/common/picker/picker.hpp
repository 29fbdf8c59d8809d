// Tasks that race: the first success wins and cancels the others' context.
//
//   auto [p, ctx] = picker::Picker<Msg>::WithTimeout(parent, 5s);
//   for (auto& s : servers) p.Go([s, ctx]() -> Task<Result<Msg>> { co_return co_await s->Exchange(ctx, q); });
//   Msg m = co_await p.Wait();                 // T{} when nothing succeeded
//   if (!m) fail(p.Error());                   // the first error, if any
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "core/common/errors/errors.hpp"
#include "core/common/task/context.hpp"
#include "core/common/task/event.hpp"
#include "core/common/task/runtime.hpp"

namespace core::common::picker {

// A cheap handle: copies refer to the same picker, which lives until its last task ends.
template <class T>
class Picker {
 public:
  using Func = std::function<task::Task<core::Result<T>>()>;

  // The picker and its context: a child of parent that ends after timeout, at the first
  // success, or when Wait returns. Hand the context to the functions you start.
  static std::pair<Picker, task::Context> WithTimeout(task::Context parent, task::Duration timeout) {
    auto [ctx, cancel] = task::Context::WithTimeout(parent, timeout);
    return {newPicker(ctx, std::move(cancel)), ctx};
  }

  // Starts f as a task of its own and returns at once. The first success is kept, whatever
  // its value and even after the timeout; later successes are dropped. Likewise the first error.
  void Go(Func f) {
    s_->wg.Add(1);
    task::Spawn(run(s_, std::move(f)), "picker task");
  }

  // Waits until every started task has finished (the timeout only ends the context the tasks
  // watch), cancels the context and returns the first success, or T{} when none succeeded.
  task::Task<T> Wait() {
    auto s = s_;
    // A cancelled wait (the caller's bounded operation ended) cancels the tasks all the same;
    // what they produced so far is the result.
    (void)co_await s->wg.Wait();
    s->cancel();
    std::lock_guard l(s->mu);
    co_return s->result;
  }

  // The first error, or none.
  std::optional<errors::Error> Error() const {
    std::lock_guard l(s_->mu);
    return s_->err;
  }

 private:
  struct State {
    task::CancelFunc cancel;
    task::WaitGroup wg;
    std::mutex mu;         // guards the fields below
    bool once = false;     // a success is stored
    bool errOnce = false;  // an error is stored
    T result{};
    std::optional<errors::Error> err;
  };

  static Picker newPicker(task::Context, task::CancelFunc cancel) {
    Picker p;
    p.s_->cancel = std::move(cancel);
    return p;
  }

  Picker() : s_(std::make_shared<State>()) {}

  static task::Task<void> run(std::shared_ptr<State> s, Func f) {
    struct release {
      State* s;
      ~release() { s->wg.Done(); }
    } done{s.get()};
    core::Result<T> r = co_await f();
    bool won = false;
    {
      std::lock_guard l(s->mu);
      if (r && !s->once) {
        s->once = true;
        s->result = std::move(*r);
        won = true;
      } else if (!r && !s->errOnce) {
        s->errOnce = true;
        s->err = r.error();
      }
    }
    if (won) s->cancel();  // outside the lock: it runs the context's callbacks
  }

  std::shared_ptr<State> s_;
};

}  // namespace core::common::picker
