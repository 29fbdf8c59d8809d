// A set of keyed tasks that run at once, at most n at the same time with WithConcurrencyNum,
// the first failure recorded and the batch's context cancelled by it.
//
//   auto [b, ctx] = batch::New<bool>(parent, {batch::WithConcurrencyNum<bool>(10)});
//   for (auto& p : proxies) b.Go(p->Name(), [p, ctx]() -> Task<Result<bool>> { ... });
//   std::optional<batch::Error> first = co_await b.Wait();
//
// The tasks learn of the cancellation only through the returned context, which their
// functions watch themselves.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/common/errors/errors.hpp"
#include "core/common/task/channel.hpp"
#include "core/common/task/context.hpp"
#include "core/common/task/event.hpp"
#include "core/common/task/runtime.hpp"

namespace core::common::batch {

// The outcome of one finished task.
template <class T>
struct Result {
  T Value{};
  std::optional<errors::Error> Err;
};

// The first failure of a batch: the key of the task and its error.
struct Error {
  std::string Key;
  errors::Error Err;
};

template <class T>
class Batch;

// Changes a new Batch.
template <class T>
using Option = std::function<void(Batch<T>&)>;

// At most n task functions run at the same time (n below 1 counts as 1: none would ever run).
template <class T>
Option<T> WithConcurrencyNum(int n);

// A cheap handle: copies refer to the same batch, and the batch lives until its last task ends.
template <class T>
class Batch {
 public:
  using Func = std::function<task::Task<core::Result<T>>()>;

  // The batch and its context, a cancellable child of parent.
  static std::pair<Batch, task::Context> New(task::Context parent, const std::vector<Option<T>>& opts = {}) {
    auto [ctx, cancel] = task::Context::WithCancel(parent);
    Batch b;
    b.s_->cancel = std::move(cancel);
    for (const auto& o : opts) o(b);
    return {std::move(b), std::move(ctx)};
  }

  // Starts f as a task of its own under key and returns at once. When a bound is set the task
  // first waits for a free place; a task whose turn comes after a failure still runs, with the
  // batch's context already cancelled. A later task with the same key overwrites the entry.
  void Go(std::string key, Func f) {
    s_->wg.Add(1);
    task::Spawn(run(s_, std::move(key), std::move(f)), "batch task");
  }

  // Waits until every task started so far has finished, cancels the batch's context and
  // returns the first failure.
  task::Task<std::optional<Error>> Wait() {
    auto s = s_;
    if (auto w = co_await s->wg.Wait(); !w) {
      s->cancel();
      co_return Error{"", w.error()};
    }
    s->cancel();
    std::lock_guard l(s->mux);
    co_return s->err;
  }

  // A copy of every finished task's outcome, by key.
  std::map<std::string, batch::Result<T>> Result() const {
    std::lock_guard l(s_->mux);
    return s_->result;
  }

  // Wait, then Result.
  task::Task<std::pair<std::map<std::string, batch::Result<T>>, std::optional<Error>>> WaitAndGetResult() {
    auto err = co_await Wait();
    co_return std::pair{Result(), std::move(err)};
  }

 private:
  friend Option<T> WithConcurrencyNum<T>(int n);

  struct State {
    std::map<std::string, batch::Result<T>> result;  // guarded by mux
    std::unique_ptr<task::Channel<char>> queue;      // tokens, present with a bound
    task::WaitGroup wg;
    std::mutex mux;
    std::optional<Error> err;  // the first failure, guarded by mux
    bool once = false;         // set with the first failure, guarded by mux
    task::CancelFunc cancel;
  };

  Batch() : s_(std::make_shared<State>()) {}

  static task::Task<void> run(std::shared_ptr<State> s, std::string key, Func f) {
    // Returns the token and the count however the task ends.
    struct release {
      State* s;
      bool token = false;
      ~release() {
        if (token) s->queue->TrySend(0);
        s->wg.Done();
      }
    } done{s.get()};
    if (s->queue) {
      auto t = co_await s->queue->Receive();
      done.token = t.has_value();
    }
    core::Result<T> r = co_await f();
    bool first = false;
    if (!r) {
      std::lock_guard l(s->mux);
      first = !s->once;
      if (first) {
        s->once = true;
        s->err = Error{key, r.error()};
      }
    }
    if (first) s->cancel();  // outside the lock: it runs the context's callbacks
    std::lock_guard l(s->mux);
    s->result[key] = r ? batch::Result<T>{std::move(*r), std::nullopt} : batch::Result<T>{T{}, r.error()};
  }

  std::shared_ptr<State> s_;
};

template <class T>
Option<T> WithConcurrencyNum(int n) {
  return [n](Batch<T>& b) {
    int bound = n < 1 ? 1 : n;
    b.s_->queue = std::make_unique<task::Channel<char>>(static_cast<size_t>(bound));
    for (int i = 0; i < bound; ++i) b.s_->queue->TrySend(0);
  };
}

template <class T>
std::pair<Batch<T>, task::Context> New(task::Context parent, const std::vector<Option<T>>& opts = {}) {
  return Batch<T>::New(parent, opts);
}

}  // namespace core::common::batch
