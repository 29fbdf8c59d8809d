// The injectable clock. Code that measures ages, windows or timestamps asks Now()/WallNow()
// here instead of std::chrono, so tests can move time by hand.
//
//   auto start = clock::Now();  ...  if (clock::Now() - start < window) reuse();
//   clock::FakeClock fake; clock::ScopedClock use(fake); fake.Advance(10s);
//
// A fake clock can drive the kit's timers too (DriveSleeps): task::Sleep then ends when the
// test moves the clock past its end, so loops that sleep between rounds run without real waits.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>

namespace core::common::clock {

using Duration = std::chrono::nanoseconds;
using TimePoint = std::chrono::steady_clock::time_point;  // monotonic
using WallTime = std::chrono::system_clock::time_point;   // calendar time

// Held by a sleep while it waits on a clock that drives timers; dropping it forgets the wake-up.
using WakeToken = std::shared_ptr<void>;

class Clock {
 public:
  virtual ~Clock() = default;
  virtual TimePoint Now() const = 0;
  virtual WallTime WallNow() const = 0;
  // On a clock that drives timers: fn runs once, on the thread that moves the clock, when its
  // time reaches at (or when the clock goes away). Others return null and the caller arms a
  // real timer.
  virtual WakeToken WakeAt(TimePoint /*at*/, std::function<void()> /*fn*/) const { return nullptr; }
};

// The real clocks.
class SystemClock final : public Clock {
 public:
  TimePoint Now() const override { return std::chrono::steady_clock::now(); }
  WallTime WallNow() const override { return std::chrono::system_clock::now(); }
};

// A clock that only moves when told to; safe to read from any thread.
class FakeClock final : public Clock {
 public:
  FakeClock();
  // Wakes every sleep still waiting on it, so that none waits on a clock that is gone.
  ~FakeClock() override;
  TimePoint Now() const override;
  WallTime WallNow() const override;
  void Advance(Duration d);
  void Set(TimePoint mono, WallTime wall);

  // From now on the kit's sleeps run on this clock's time instead of real time.
  void DriveSleeps();
  // Blocks until exactly n sleeps wait on this clock (false after limit of real time): a test
  // moves the clock only once the loop it drives has gone to sleep, or sees that it ended.
  bool WaitForSleepers(size_t n, Duration limit = std::chrono::seconds(20)) const;
  size_t Sleepers() const;

  WakeToken WakeAt(TimePoint at, std::function<void()> fn) const override;

  struct Sleeps;

 private:
  void wakeDue();
  mutable std::mutex mu_;
  TimePoint mono_;
  WallTime wall_;
  std::atomic<bool> drives_{false};
  std::shared_ptr<Sleeps> sleeps_;
};

// The process-wide clock (the system clock unless a test installed another).
const Clock& Default();
inline TimePoint Now() { return Default().Now(); }
inline WallTime WallNow() { return Default().WallNow(); }

// Installs a clock for the lifetime of this object (tests only).
class ScopedClock {
 public:
  explicit ScopedClock(const Clock& c);
  ~ScopedClock();
  ScopedClock(const ScopedClock&) = delete;
  ScopedClock& operator=(const ScopedClock&) = delete;

 private:
  const Clock* previous_;
};

}  // namespace core::common::clock
