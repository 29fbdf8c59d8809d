/*
 * Fills the process-wide queue and drains it through a collecting printer, checking the framing,
 * the splitting and that a second drain finds nothing.
 */
#include "app/bridge/mq/mq.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace tray::app::bridge::mq {
namespace {

std::vector<std::string> drain() {
  std::vector<std::string> lines;
  // The views point into a string local to PrintMsg, so each line is copied before the drain
  // returns.
  PrintMsg([&](std::string_view line) { lines.emplace_back(line); });
  return lines;
}

TEST(MessageQueue, DrainsEachLineInOrderOnce) {
  WriteMsg("crash", "reporter %s", "ready");
  WriteMsg("start", "two\nlines");
  WriteMsg("pct", "100%%");
  WriteMsg("long", "%s", std::string(kLineLimit + 10, 'x'));
  const auto lines = drain();
  // Four messages make six lines: "two\nlines" gives two, and the long one, 7 bytes of tag plus
  // 4106, gives pieces of 4096 and 17.
  ASSERT_EQ(lines.size(), 6u);
  EXPECT_EQ(lines[0], "[crash] reporter ready");
  EXPECT_EQ(lines[1], "[start] two");
  EXPECT_EQ(lines[2], "lines");
  EXPECT_EQ(lines[3], "[pct] 100%");
  EXPECT_EQ(lines[4].size(), kLineLimit);
  EXPECT_EQ(lines[4].substr(0, 7), "[long] ");
  EXPECT_EQ(lines[5], std::string(17, 'x'));
  EXPECT_TRUE(drain().empty());
  // The queue can be filled and drained again.
  WriteMsg("again", "x");
  EXPECT_EQ(drain(), std::vector<std::string>{"[again] x"});
}

}  // namespace
}  // namespace tray::app::bridge::mq
