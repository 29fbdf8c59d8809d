// A last-in, first-out linked stack of values of any type under a read/write lock.
//
//   auto s = NewStack();  s->Push(1);  s->Push(std::string("x"));
//   std::any_cast<std::string>(s->Pop());  s->Pop();  s->Pop().has_value() == false
#pragma once

#include <any>
#include <atomic>
#include <memory>
#include <shared_mutex>

namespace core::common::collections {

class stack {
 public:
  explicit stack(std::shared_ptr<std::shared_mutex> lock);
  ~stack();
  stack(const stack&) = delete;
  stack& operator=(const stack&) = delete;

  void Push(std::any value);
  // The top value, or an empty std::any when the stack is empty.
  std::any Pop();
  // The number of values; reads the count without the lock.
  size_t Len() const { return length_.load(std::memory_order_relaxed); }

 private:
  struct node {
    std::any value;
    std::unique_ptr<node> prev;  // the node below, or none
  };
  std::unique_ptr<node> top_;
  std::atomic<size_t> length_{0};
  std::shared_ptr<std::shared_mutex> lock_;
};

// An empty stack with a fresh lock.
std::unique_ptr<stack> NewStack();

}  // namespace core::common::collections
