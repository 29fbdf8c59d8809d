#include "core/common/clock/clock.hpp"

namespace core::common::clock {

namespace {
const SystemClock kSystem;
std::atomic<const Clock*> gClock{&kSystem};
}  // namespace

FakeClock::FakeClock()
    : mono_(TimePoint{} + std::chrono::hours(24)), wall_(std::chrono::system_clock::now()) {}

TimePoint FakeClock::Now() const {
  std::lock_guard l(mu_);
  return mono_;
}

WallTime FakeClock::WallNow() const {
  std::lock_guard l(mu_);
  return wall_;
}

void FakeClock::Advance(Duration d) {
  std::lock_guard l(mu_);
  mono_ += d;
  wall_ += std::chrono::duration_cast<WallTime::duration>(d);
}

void FakeClock::Set(TimePoint mono, WallTime wall) {
  std::lock_guard l(mu_);
  mono_ = mono;
  wall_ = wall;
}

const Clock& Default() { return *gClock.load(std::memory_order_acquire); }

ScopedClock::ScopedClock(const Clock& c) : previous_(gClock.exchange(&c, std::memory_order_acq_rel)) {}
ScopedClock::~ScopedClock() { gClock.store(previous_, std::memory_order_release); }

}  // namespace core::common::clock
