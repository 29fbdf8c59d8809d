/*
 * Keeps the values as a chain of owned nodes: a push or a pop moves ownership of the head under
 * the exclusive lock, and the atomic length is changed before that lock is released.
 */
#include "core/common/collections/stack.hpp"

#include <mutex>

namespace core::common::collections {

stack::stack(std::shared_ptr<std::shared_mutex> lock) : lock_(std::move(lock)) {}

stack::~stack() {
  // Unlink node by node: a deep stack must not recurse through its destructors.
  while (top_) top_ = std::move(top_->prev);
}

void stack::Push(std::any value) {
  std::unique_lock lock(*lock_);
  auto n = std::make_unique<node>();
  n->value = std::move(value);
  n->prev = std::move(top_);
  top_ = std::move(n);
  length_.fetch_add(1, std::memory_order_relaxed);
}

std::any stack::Pop() {
  std::unique_lock lock(*lock_);
  if (!top_) return {};
  std::unique_ptr<node> n = std::move(top_);
  // The rest of the chain must leave n first, or it would be destroyed together with n on return.
  top_ = std::move(n->prev);
  length_.fetch_sub(1, std::memory_order_relaxed);
  return std::move(n->value);
}

std::unique_ptr<stack> NewStack() { return std::make_unique<stack>(std::make_shared<std::shared_mutex>()); }

}  // namespace core::common::collections
