// Concurrent identical work merged into one run per key: the first caller starts the run in a
// task of its own, later callers with the same key join it while it is in flight, and every
// caller receives the same outcome together with whether it reached more than one caller.
//
//   auto group = FlightGroup<Answer>::Make();
//   auto call = group->Start(key, [=] { return exchange(query); });
//   co_await call->Wait(ctx);                       // the run goes on when ctx ends first
//   if (call->Done()) use(call->Outcome(), call->Shared());
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include "core/common/errors/errors.hpp"
#include "core/common/task/context.hpp"
#include "core/common/task/event.hpp"

namespace core::dns {

template <class T>
class FlightGroup {
 public:
  // One run and the callers that wait for it.
  class Call {
   public:
    // Waits until the run has ended or ctx is done, whichever comes first.
    common::task::Task<void> Wait(common::task::Context ctx) {
      if (done_.IsSet()) co_return;
      auto wait = waitDone(done_);
      auto waited = co_await common::task::WithContext(ctx, std::move(wait));
      (void)waited;
    }
    bool Done() const { return done_.IsSet(); }
    // Valid once Done.
    const Result<T>& Outcome() const { return *outcome_; }
    // The outcome reached more than one caller.
    bool Shared() const { return shared_; }

   private:
    friend class FlightGroup;
    static common::task::Task<Result<bool>> waitDone(common::task::Event e) {
      auto st = co_await e.Wait();
      if (!st) co_return Fail(st.error());
      co_return true;
    }
    common::task::Event done_;
    std::optional<Result<T>> outcome_;
    int callers_ = 1;  // guarded by the group's lock
    bool shared_ = false;
  };
  using CallPtr = std::shared_ptr<Call>;
  using Func = std::function<common::task::Task<Result<T>>()>;
  // Runs after the outcome is known and before any caller sees it, with whether it is shared.
  using After = std::function<void(const Result<T>&, bool shared)>;

  // Joins the run in flight for key, or starts fn as a new run.
  CallPtr Start(const std::string& key, Func fn, After after = {}) {
    std::shared_ptr<Call> c;
    {
      std::lock_guard l(mu_);
      if (auto it = calls_.find(key); it != calls_.end()) {
        ++it->second->callers_;
        return it->second;
      }
      c = std::make_shared<Call>();
      calls_.emplace(key, c);
    }
    common::task::Spawn(run(this->self(), key, c, std::move(fn), std::move(after)), "dns flight");
    return c;
  }

  // Callers waiting on the run in flight for key (0 without one); tests and diagnostics.
  int Callers(const std::string& key) {
    std::lock_guard l(mu_);
    auto it = calls_.find(key);
    return it == calls_.end() ? 0 : it->second->callers_;
  }

  // Runs in flight now (tests and diagnostics).
  size_t InFlight() {
    std::lock_guard l(mu_);
    return calls_.size();
  }

 private:
  FlightGroup() = default;
  std::shared_ptr<FlightGroup> self() { return weak_.lock(); }

  static common::task::Task<void> run(std::shared_ptr<FlightGroup> g, std::string key, CallPtr c, Func fn,
                                      After after) {
    std::optional<Result<T>> r;
    try {
      r = co_await fn();
    } catch (const std::exception& e) {
      r = Fail(Error(std::string("dns flight ended: ") + e.what()));
    }
    bool shared = false;
    {
      std::lock_guard l(g->mu_);
      g->calls_.erase(key);
      shared = c->callers_ > 1;
    }
    c->shared_ = shared;
    c->outcome_ = std::move(*r);
    if (after) after(*c->outcome_, shared);
    c->done_.Set();
  }

  std::mutex mu_;
  std::unordered_map<std::string, CallPtr> calls_;
  std::weak_ptr<FlightGroup> weak_;

 public:
  // Made only through New, so a run can keep its group alive.
  static std::shared_ptr<FlightGroup> Make() {
    auto g = std::shared_ptr<FlightGroup>(new FlightGroup());
    g->weak_ = g;
    return g;
  }
};

}  // namespace core::dns
