// Collects what the core log hands out while a test runs.
//
//   testing_support::LogCapture log;
//   DoSomething();
//   EXPECT_TRUE(log.Contains("[CacheFile] remove invalid cache file and create new one"));
#pragma once

#include <string>
#include <vector>

#include "core/log/log.hpp"

namespace testing_support {

class LogCapture {
 public:
  LogCapture();
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // Every event logged since the capture began or since the last Take, in order.
  std::vector<core::log::Event> Take();
  // Whether some event taken now carries exactly this message (the events stay taken).
  bool Contains(const std::string& message);

 private:
  core::log::Subscription sub_;
  int marks_ = 0;
};

}  // namespace testing_support
