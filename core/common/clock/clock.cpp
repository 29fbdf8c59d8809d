/*
 * Implements a hand-moved clock and the process-wide pointer through which code finds its clock.
 * Moving the fake time updates both readings under one lock, then takes the callbacks that have
 * come due out of a separately locked table and runs them with neither lock held. A sleeper's
 * token has only a weak reference to that table, so it may outlive the clock. Nothing is
 * registered until DriveSleeps has been called.
 */
#include "core/common/clock/clock.hpp"

#include <optional>
#include <vector>

namespace core::common::clock {

namespace {
const SystemClock kSystem;
std::atomic<const Clock*> gClock{&kSystem};
}  // namespace

struct FakeClock::Sleeps {
  struct Entry {
    TimePoint at;
    std::function<void()> fn;
  };
  std::mutex mu;
  std::condition_variable changed;
  uint64_t nextId = 1;
  std::map<uint64_t, Entry> waiting;

  // The entries due at now (all of them without a time), taken out of the table.
  std::vector<std::function<void()>> takeDue(std::optional<TimePoint> now) {
    std::vector<std::function<void()>> due;
    std::lock_guard l(mu);
    // Callbacks come out in id order, which is the order of registration and not of due time: with
    // id 1 due at 10s and id 2 at 5s, a single move to 10s runs id 1 first.
    for (auto it = waiting.begin(); it != waiting.end();) {
      if (!now || it->second.at <= *now) {
        due.push_back(std::move(it->second.fn));
        it = waiting.erase(it);
      } else {
        ++it;
      }
    }
    changed.notify_all();
    return due;
  }
};

namespace {

// Unregisters its entry when the sleep lets go of it; the table may already be gone.
struct Registration {
  Registration(std::weak_ptr<FakeClock::Sleeps> s, uint64_t i) : sleeps(std::move(s)), id(i) {}
  Registration(const Registration&) = delete;
  Registration& operator=(const Registration&) = delete;
  std::weak_ptr<FakeClock::Sleeps> sleeps;
  uint64_t id;
  ~Registration() {
    if (auto s = sleeps.lock()) {
      std::lock_guard l(s->mu);
      // An id that takeDue has already removed is simply not found, so dropping a token after its
      // callback ran is harmless.
      s->waiting.erase(id);
      s->changed.notify_all();
    }
  }
};

}  // namespace

FakeClock::FakeClock()
    : mono_(TimePoint{} + std::chrono::hours(24)),
      wall_(std::chrono::system_clock::now()),
      sleeps_(std::make_shared<Sleeps>()) {}

FakeClock::~FakeClock() {
  for (auto& fn : sleeps_->takeDue(std::nullopt)) fn();
}

void FakeClock::DriveSleeps() { drives_.store(true); }

WakeToken FakeClock::WakeAt(TimePoint at, std::function<void()> fn) const {
  if (!drives_.load()) return nullptr;
  std::lock_guard l(sleeps_->mu);
  const uint64_t id = sleeps_->nextId++;
  sleeps_->waiting.emplace(id, Sleeps::Entry{at, std::move(fn)});
  sleeps_->changed.notify_all();
  return std::make_shared<Registration>(sleeps_, id);
}

size_t FakeClock::Sleepers() const {
  std::lock_guard l(sleeps_->mu);
  return sleeps_->waiting.size();
}

bool FakeClock::WaitForSleepers(size_t n, Duration limit) const {
  std::unique_lock l(sleeps_->mu);
  return sleeps_->changed.wait_for(l, limit, [&] { return sleeps_->waiting.size() == n; });
}

void FakeClock::wakeDue() {
  for (auto& fn : sleeps_->takeDue(Now())) fn();
}

TimePoint FakeClock::Now() const {
  std::lock_guard l(mu_);
  return mono_;
}

WallTime FakeClock::WallNow() const {
  std::lock_guard l(mu_);
  return wall_;
}

void FakeClock::Advance(Duration d) {
  {
    std::lock_guard l(mu_);
    mono_ += d;
    wall_ += std::chrono::duration_cast<WallTime::duration>(d);
  }
  // Called after the block has released mu_, because wakeDue reads Now(), which locks the same
  // non-recursive mutex.
  wakeDue();
}

void FakeClock::Set(TimePoint mono, WallTime wall) {
  {
    std::lock_guard l(mu_);
    mono_ = mono;
    wall_ = wall;
  }
  wakeDue();
}

const Clock& Default() { return *gClock.load(std::memory_order_acquire); }

// Only the address is kept, so c must outlive this object. Nested scopes must end in reverse order
// for each to restore the right clock.
ScopedClock::ScopedClock(const Clock& c) : previous_(gClock.exchange(&c, std::memory_order_acq_rel)) {}
ScopedClock::~ScopedClock() { gClock.store(previous_, std::memory_order_release); }

}  // namespace core::common::clock
