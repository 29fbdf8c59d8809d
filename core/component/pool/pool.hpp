// A bounded set of idle, reusable objects (open connections) with the time each was returned.
//
//   auto p = pool::New<net::ConnPtr>(dialServer, {pool::WithSize<net::ConnPtr>(10),
//                                                 pool::WithAge<net::ConnPtr>(15000),
//                                                 pool::WithEvict<net::ConnPtr>(closeConn)});
//   auto c = co_await p.GetContext(ctx);   // an idle one that is not too old, else a new one
//   ...  p.Put(*c);                        // back for reuse; evicted when the pool is full
//
// Objects that are too old, that do not fit, or that are still idle when the pool goes away are
// handed to the eviction function (for connections: close them).
//
// The pool goes away when nothing references it any more: `Pool` is a cheap copyable handle
// onto one shared record, and the record's shared_ptr deleter runs `recycle`, which evicts the
// idle objects that are left. A GetContext in progress holds the record too, so the clean-up
// runs after the last such call has returned, never while the pool is in use.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "core/common/clock/clock.hpp"
#include "core/common/errors/errors.hpp"
#include "core/common/task/context.hpp"
#include "core/common/task/runtime.hpp"

namespace core::component::pool {

using common::task::Context;
using common::task::Task;

// Makes a new object when the pool has none to offer.
template <class T>
using Factory = std::function<Task<Result<T>>(Context)>;

template <class T>
struct entry {
  T elm;
  common::clock::TimePoint time;  // when it was put into the pool
};

// The pool record; users hold it through Pool.
template <class T>
struct pool {
  std::mutex mu;            // guards ch only, never held across a call
  std::deque<entry<T>> ch;  // the idle objects, oldest first
  size_t capacity = 10;
  Factory<T> factory;
  std::function<void(T)> evict;  // receives every object the pool gives up; may be empty
  int64_t maxAge = 0;            // milliseconds; 0: no limit
};

template <class T>
using Option = std::function<void(pool<T>&)>;

template <class T>
Option<T> WithEvict(std::function<void(T)> evict) {
  return [evict = std::move(evict)](pool<T>& p) { p.evict = evict; };
}
template <class T>
Option<T> WithAge(int64_t maxAgeMillis) {
  return [maxAgeMillis](pool<T>& p) { p.maxAge = maxAgeMillis; };
}
template <class T>
Option<T> WithSize(size_t n) {
  return [n](pool<T>& p) {
    p.ch.clear();
    p.capacity = n;
  };
}

template <class T>
class Pool {
 public:
  // An empty background context.
  Task<Result<T>> Get() const { co_return co_await GetContext(Context::Background()); }

  // The oldest idle object that is not too old (older ones are evicted on the way), else the
  // factory's result for ctx.
  Task<Result<T>> GetContext(Context ctx) const {
    std::shared_ptr<pool<T>> p = pool_;  // keeps the record while this call runs
    const auto now = common::clock::Now();
    while (std::optional<entry<T>> e = take(*p)) {
      const auto idle = std::chrono::duration_cast<std::chrono::milliseconds>(now - e->time).count();
      if (p->maxAge != 0 && idle > p->maxAge) {
        if (p->evict) p->evict(std::move(e->elm));
        continue;
      }
      co_return std::move(e->elm);
    }
    co_return co_await p->factory(ctx);
  }

  // Returns an object for reuse; when the pool is full it is evicted at once.
  void Put(T obj) const {
    {
      std::lock_guard lock(pool_->mu);
      if (pool_->ch.size() < pool_->capacity) {
        pool_->ch.push_back({std::move(obj), common::clock::Now()});
        return;
      }
    }
    if (pool_->evict) pool_->evict(std::move(obj));
  }

 private:
  template <class U>
  friend Pool<U> New(Factory<U> factory, std::vector<Option<U>> options);
  explicit Pool(std::shared_ptr<pool<T>> p) : pool_(std::move(p)) {}

  static std::optional<entry<T>> take(pool<T>& p) {
    std::lock_guard lock(p.mu);
    if (p.ch.empty()) return std::nullopt;
    entry<T> e = std::move(p.ch.front());
    p.ch.pop_front();
    return e;
  }

  // The clean-up once the record is no longer referenced: evict whatever is still idle.
  static void recycle(pool<T>* p) {
    while (std::optional<entry<T>> e = take(*p)) {
      if (p->evict) p->evict(std::move(e->elm));
    }
    delete p;
  }

  std::shared_ptr<pool<T>> pool_;
};

// A pool of capacity 10, no eviction function and no age limit, changed by the options in order.
template <class T>
Pool<T> New(Factory<T> factory, std::vector<Option<T>> options = {}) {
  auto* p = new pool<T>();
  p->factory = std::move(factory);
  for (auto& o : options) o(*p);
  return Pool<T>(std::shared_ptr<pool<T>>(p, &Pool<T>::recycle));
}

}  // namespace core::component::pool
