// A sum that every io thread adds to at once (bytes relayed, say): each thread adds to a slot of
// its own, on a cache line of its own, so that adding never waits for a line another CPU holds.
// Reading sums the slots; it is for the occasional reader (a once-a-second ticker, the API).
//
//   StripedCounter uploaded;
//   uploaded.Add(n);                 // any thread
//   int64_t total = uploaded.Load();
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>

namespace core::common::collections {

class StripedCounter {
 public:
  void Add(int64_t n) { slots_[slotOfThisThread()].v.fetch_add(n, std::memory_order_relaxed); }

  // The sum of what was added; adds made meanwhile may or may not be in it.
  int64_t Load() const {
    int64_t sum = 0;
    for (const auto& s : slots_) sum += s.v.load(std::memory_order_relaxed);
    return sum;
  }

 private:
  // More threads than slots share slots, which only makes them wait on each other again.
  static constexpr size_t kSlots = 32;
  struct alignas(64) Slot {
    std::atomic<int64_t> v{0};
  };

  static size_t slotOfThisThread() {
    static std::atomic<size_t> next{0};
    thread_local const size_t slot = next.fetch_add(1, std::memory_order_relaxed) % kSlots;
    return slot;
  }

  std::array<Slot, kSlots> slots_;
};

}  // namespace core::common::collections
