#include "util/loopback/loopback.hpp"

#include <gtest/gtest.h>

#include "testing/log_capture.hpp"

namespace tray::util::loopback {
namespace {

// Each call is carried out, also one with the opposite mode right after the first.
TEST(Loopback, EveryCallIsCarriedOutAndSaysNothingIsNeeded) {
  testing_support::LogCapture log;
  Breaker("on");
  Breaker("off");
  core::log::Flush();
  auto events = log.Take();
  std::vector<std::string> lines;
  for (const auto& e : events) lines.push_back(e.Payload);
  const std::string nothing = "[loopback] " + std::string(kNothingToDo);
  EXPECT_EQ(lines, (std::vector<std::string>{"[loopback] Loopback Breaker is starting...", nothing,
                                             "[loopback] Loopback Breaker is stopping...", nothing}));
}

}  // namespace
}  // namespace tray::util::loopback
