// The injectable clock. Code that measures ages, windows or timestamps asks Now()/WallNow()
// here instead of std::chrono, so tests can move time by hand.
//
//   auto start = clock::Now();  ...  if (clock::Now() - start < window) reuse();
//   clock::FakeClock fake; clock::ScopedClock use(fake); fake.Advance(10s);
#pragma once

#include <atomic>
#include <chrono>
#include <mutex>

namespace core::common::clock {

using Duration = std::chrono::nanoseconds;
using TimePoint = std::chrono::steady_clock::time_point;   // monotonic
using WallTime = std::chrono::system_clock::time_point;    // calendar time

class Clock {
 public:
  virtual ~Clock() = default;
  virtual TimePoint Now() const = 0;
  virtual WallTime WallNow() const = 0;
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
  TimePoint Now() const override;
  WallTime WallNow() const override;
  void Advance(Duration d);
  void Set(TimePoint mono, WallTime wall);

 private:
  mutable std::mutex mu_;
  TimePoint mono_;
  WallTime wall_;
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
