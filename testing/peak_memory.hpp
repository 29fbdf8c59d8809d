// How much the process's resident memory grew at its peak while a test's work ran: the
// kernel's high-water mark is reset on construction, so the figure covers only what follows.
// glibc keeps freed memory for reuse, so the figure is an upper bound of what the work held.
//
//   testing_support::PeakMemory peak;  parse(big);
//   if (testing_support::MemoryIsMeasured()) { EXPECT_LT(peak.GrowthBytes(), 64 << 20); }
#pragma once

#include <cstdint>

namespace testing_support {

// False in an AddressSanitizer build: its shadow memory and its quarantine of freed blocks make
// the resident size say nothing about what the work itself held, so bounds are not checked there.
constexpr bool MemoryIsMeasured() {
#if defined(__SANITIZE_ADDRESS__)
  return false;
#else
  return true;
#endif
}

class PeakMemory {
 public:
  PeakMemory();
  // The peak resident size since construction, less the resident size at construction.
  int64_t GrowthBytes() const;

 private:
  int64_t base_ = 0;
};

}  // namespace testing_support
