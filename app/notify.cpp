/*
 * Holds the installed function behind a mutex as a shared pointer: each call takes its own
 * reference, so replacing the function never destroys one that is still running.
 */
#include "app/notify.hpp"

#include <memory>
#include <mutex>

namespace tray::app {

namespace {
std::mutex mu;
std::shared_ptr<const ErrorNotifier> current;
}  // namespace

void SetErrorNotifier(ErrorNotifier notify) {
  auto next = notify ? std::make_shared<const ErrorNotifier>(std::move(notify)) : nullptr;
  std::lock_guard lock(mu);
  current = std::move(next);
}

void NotifyError(const std::string& text) {
  std::shared_ptr<const ErrorNotifier> fn;
  {
    std::lock_guard lock(mu);
    fn = current;
  }
  // Called after the lock is released, so the function may itself call SetErrorNotifier without a
  // deadlock.
  if (fn) (*fn)(text);
}

}  // namespace tray::app
