#include "testing/peak_memory.hpp"

#include <fstream>
#include <string>

#include <gtest/gtest.h>

namespace testing_support {

namespace {

// The "VmHWM" or "VmRSS" line of /proc/self/status, in bytes.
int64_t statusBytes(const std::string& field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(field + ":", 0) == 0) return std::stoll(line.substr(field.size() + 1)) * 1024;
  }
  ADD_FAILURE() << "no " << field << " in /proc/self/status";
  return 0;
}

}  // namespace

PeakMemory::PeakMemory() {
  // "5" resets the peak resident size to the current one.
  std::ofstream clear("/proc/self/clear_refs");
  clear << "5";
  clear.close();
  if (!clear) ADD_FAILURE() << "cannot reset the peak resident size through /proc/self/clear_refs";
  base_ = statusBytes("VmRSS");
}

int64_t PeakMemory::GrowthBytes() const { return statusBytes("VmHWM") - base_; }

}  // namespace testing_support
