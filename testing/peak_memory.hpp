// How much the process's resident memory grew at its peak while a test's work ran: the
// kernel's high-water mark is reset on construction, so the figure covers only what follows.
// glibc keeps freed memory for reuse, so the figure is an upper bound of what the work held.
//
//   testing_support::PeakMemory peak;  parse(big);  EXPECT_LT(peak.GrowthBytes(), 64 << 20);
#pragma once

#include <cstdint>

namespace testing_support {

class PeakMemory {
 public:
  PeakMemory();
  // The peak resident size since construction, less the resident size at construction.
  int64_t GrowthBytes() const;

 private:
  int64_t base_ = 0;
};

}  // namespace testing_support
