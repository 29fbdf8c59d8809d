#include "profile/watcher.hpp"

#include "constant/path.hpp"

namespace tray::profile {

Debouncer::Debouncer(std::chrono::milliseconds delay, DeliverFunc deliver)
    : delay_(delay), deliver_(std::move(deliver)), thread_([this] { run(); }) {}

Debouncer::~Debouncer() {
  {
    std::lock_guard lock(mu_);
    stop_ = true;
  }
  cv_.notify_all();
  thread_.join();
}

void Debouncer::Add(const common::FileEvent& ev) {
  {
    std::lock_guard lock(mu_);
    // The first event of a path sets the time of its delivery; the rest join it.
    if (table_.contains(ev.Name)) return;
    table_.emplace(ev.Name, record{ev, std::chrono::steady_clock::now() + delay_});
  }
  cv_.notify_all();
}

void Debouncer::run() {
  std::unique_lock lock(mu_);
  while (!stop_) {
    auto next = table_.end();
    for (auto it = table_.begin(); it != table_.end(); ++it) {
      if (!it->second.delivering && (next == table_.end() || it->second.due < next->second.due)) next = it;
    }
    if (next == table_.end()) {
      cv_.wait(lock);
      continue;
    }
    if (std::chrono::steady_clock::now() < next->second.due) {
      cv_.wait_until(lock, next->second.due);
      continue;
    }
    // The record stays in the table while the receiver runs, so that events of the same
    // file in the meantime are part of this change.
    next->second.delivering = true;
    const common::FileEvent ev = next->second.first;
    lock.unlock();
    deliver_(ev);
    lock.lock();
    table_.erase(ev.Name);
  }
}

namespace {
// The process's watcher; lives for the rest of the process.
std::unique_ptr<Watcher> processWatcher;
std::once_flag processWatcherOnce;
}  // namespace

void StartProfileWatcher() {
  std::call_once(processWatcherOnce, [] {
    processWatcher = std::make_unique<Watcher>(constant::ProfileDir(),
                                               [](const common::FileEvent& ev) { common::ProfileChangedCallback(ev); });
  });
}

}  // namespace tray::profile
