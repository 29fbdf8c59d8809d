#include "common/state.hpp"

#include <memory>

namespace tray::common {

namespace {

// Swapped whole, so a call in progress keeps the receiver it started with.
std::atomic<std::shared_ptr<const ProfileChangedFunc>> receiver{nullptr};

}  // namespace

void SetProfileChangedCallback(ProfileChangedFunc fn) {
  receiver.store(fn ? std::make_shared<const ProfileChangedFunc>(std::move(fn)) : nullptr);
}

void ProfileChangedCallback(const std::optional<FileEvent>& ev) {
  const auto fn = receiver.load();
  if (fn) (*fn)(ev);
}

}  // namespace tray::common
