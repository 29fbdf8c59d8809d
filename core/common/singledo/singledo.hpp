// Single-flight with reuse: at most one run of a function at a time, and the outcome of a run
// (an error as much as a value) handed to every caller for a window counted from the start of
// that run. The window is measured with the injectable clock.
//
//   singledo::Single<Interfaces> single(20s);
//   auto [table, err, shared] = co_await single.Do([]() -> Task<Result<Interfaces>> { ... });
//   single.Reset();   // the next Do runs the function again
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <tuple>

#include "core/common/clock/clock.hpp"
#include "core/common/errors/errors.hpp"
#include "core/common/task/event.hpp"
#include "core/common/task/runtime.hpp"

namespace core::common::singledo {

// The outcome of a finished run.
template <class T>
struct Result {
  T Val{};
  std::optional<errors::Error> Err;
};

template <class T>
class Single {
 public:
  // The function run through Do. It is kept alive by Do until its task has finished, so a
  // lambda coroutine may capture what it needs.
  using Func = std::function<task::Task<core::Result<T>>()>;

  // wait: the reuse window.
  explicit Single(clock::Duration wait) : wait_(wait) {}
  Single(const Single&) = delete;
  Single& operator=(const Single&) = delete;

  // The value (T{} on failure), the error, and true when this caller did not run f itself:
  // it got the stored outcome of a run that started less than `wait` ago, or joined the run in
  // progress. Never blocks a thread: joiners wait on the run's wait group.
  task::Task<std::tuple<T, std::optional<errors::Error>, bool>> Do(Func f) {
    const clock::TimePoint now = clock::Now();
    std::shared_ptr<call> running;
    std::shared_ptr<call> mine;
    {
      std::lock_guard l(mux_);
      // A Single that never finished a run (or was Reset) has no start time to reuse from.
      if (last_ && result_ && now < *last_ + wait_) co_return std::tuple{result_->Val, result_->Err, true};
      if (call_) {
        running = call_;
      } else {
        mine = std::make_shared<call>();
        mine->wg.Add(1);
        call_ = mine;
      }
    }
    if (running) {
      // A joiner whose wait was cancelled has no result to share: the run goes on without it.
      if (auto w = co_await running->wg.Wait(); !w)
        co_return std::tuple{T{}, std::optional<errors::Error>(w.error()), true};
      co_return std::tuple{running->val, running->err, true};
    }

    // Whatever way the run ends, the slot is cleared and its joiners are released.
    finisher guard{this, mine};
    core::Result<T> r = co_await f();
    if (r) {
      mine->val = std::move(*r);
    } else {
      mine->err = r.error();
    }
    guard.finish(now);
    co_return std::tuple{mine->val, mine->err, false};
  }

  // Makes the next Do run the function again (or join a run in progress).
  void Reset() {
    std::lock_guard l(mux_);
    last_.reset();
  }

 private:
  // One run in progress.
  struct call {
    task::WaitGroup wg;  // holds one count until the run has finished
    T val{};
    std::optional<errors::Error> err;
  };

  // Ends a run: stores its outcome when it finished normally, then releases the joiners. The
  // Single is not touched after the release, as a joiner may be the one that destroys it.
  struct finisher {
    Single* s;
    std::shared_ptr<call> c;
    bool done = false;
    void finish(clock::TimePoint started) {
      done = true;
      {
        std::lock_guard l(s->mux_);
        s->call_.reset();
        s->result_ = std::make_shared<const Result<T>>(Result<T>{c->val, c->err});
        s->last_ = started;  // the start of this run, not its end
      }
      c->wg.Done();
    }
    ~finisher() {
      if (done) return;
      // The run ended by an exception or cancellation: its joiners get an error, nothing is stored.
      c->err = errors::Error("single-flight run ended without a result");
      {
        std::lock_guard l(s->mux_);
        s->call_.reset();
      }
      c->wg.Done();
    }
  };

  std::mutex mux_;                        // guards last_, call_ and result_
  std::optional<clock::TimePoint> last_;  // start of the run that produced result_
  clock::Duration wait_;
  std::shared_ptr<call> call_;
  std::shared_ptr<const Result<T>> result_;
};

// A Single with the reuse window `wait` and nothing stored.
template <class T>
Single<T> NewSingle(clock::Duration wait) {
  return Single<T>(wait);
}

}  // namespace core::common::singledo
