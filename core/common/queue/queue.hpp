// A first-in, first-out list under a read/write lock, safe for any number of tasks.
//
//   auto q = New<DelayHistory>(10);
//   q.Put(h);  if (q.Len() > 10) q.Pop();  auto all = q.Copy();   // oldest first
#pragma once

#include <cstddef>
#include <mutex>
#include <shared_mutex>
#include <utility>
#include <vector>

namespace core::common::queue {

template <class T>
class Queue {
 public:
  // hint: how many elements to expect (not a bound).
  explicit Queue(size_t hint = 0) { items_.reserve(hint); }
  Queue(const Queue&) = delete;
  Queue& operator=(const Queue&) = delete;

  // Appends the items in the order given; with none, returns without taking the lock.
  template <class... U>
  void Put(U&&... items) {
    if constexpr (sizeof...(U) > 0) {
      std::unique_lock lock(lock_);
      (items_.emplace_back(std::forward<U>(items)), ...);
    }
  }
  // Removes and returns the oldest element; T{} when empty.
  T Pop() {
    std::unique_lock lock(lock_);
    if (items_.empty()) return T{};
    T head = std::move(items_.front());
    items_.erase(items_.begin());
    return head;
  }
  // The newest element; T{} when empty.
  T Last() const {
    std::shared_lock lock(lock_);
    if (items_.empty()) return T{};
    return items_.back();
  }
  // A snapshot of every element, oldest first.
  std::vector<T> Copy() const {
    std::shared_lock lock(lock_);
    return items_;
  }
  size_t Len() const {
    std::unique_lock lock(lock_);
    return items_.size();
  }

 private:
  std::vector<T> items_;  // oldest first
  mutable std::shared_mutex lock_;
};

// An empty queue expecting about hint elements.
template <class T>
Queue<T> New(size_t hint) {
  return Queue<T>(hint);
}

}  // namespace core::common::queue
