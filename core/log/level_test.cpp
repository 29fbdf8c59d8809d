/*
 * Checks that a level prints, serialises and parses by one set of lower-case names, and that a
 * failed YAML read reports "invalid mode" and leaves the level as it was.
 */
#include "core/log/level.hpp"

#include <string>
#include <vector>

#include <boost/json.hpp>
#include <gtest/gtest.h>
#include <yaml-cpp/yaml.h>

namespace core::log {
namespace {

TEST(LogLevel, TextsAndFallback) {
  std::vector<std::string> texts = {"debug", "info", "warning", "error", "silent"};
  // The index doubles as the level number, so texts must follow the enum's order: 2 is "warning"
  // in both directions.
  for (int v = 0; v < 5; ++v) {
    EXPECT_EQ(LogLevel(v).String(), texts[v]);
    EXPECT_EQ(boost::json::serialize(LogLevel(v).MarshalJSON()), "\"" + texts[v] + "\"");
    EXPECT_EQ(LogLevel(v).MarshalYAML().as<std::string>(), texts[v]);
    EXPECT_EQ(levelMapping.Lookup(texts[v]).value().Int(), v);
  }
  // 5 and -1 lie just outside 0 to 4, one on each side.
  EXPECT_EQ(LogLevel(5).String(), "unknown");
  EXPECT_EQ(LogLevel(-1).String(), "unknown");
  EXPECT_EQ(levelMapping.size(), 5u);
}

TEST(LogLevel, Reading) {
  struct Case {
    std::string yaml;
    int want;  // -1: fails with "invalid mode"
  };
  std::vector<Case> cases = {
      {"debug", 0},
      {"info", 1},
      {"warning", 2},
      {"error", 3},
      {"silent", 4},
      {"Warning", -1},
      {"warn", -1},
      {"INFO", -1},
      {"''", -1},
      {"{level: debug}", -1},  // a mapping reads as "" and fails with
                               // the same words
      {"[debug]", -1},
  };
  for (const auto& c : cases) {
    // Starting at Silent (4) rather than Debug (0) exposes a failed read that resets the level to
    // zero.
    LogLevel l(LogLevel::Silent);
    auto st = l.UnmarshalYAML(YAML::Load(c.yaml));
    if (c.want >= 0) {
      ASSERT_TRUE(st) << c.yaml;
      EXPECT_EQ(l.Int(), c.want) << c.yaml;
    } else {
      ASSERT_FALSE(st) << c.yaml;
      EXPECT_EQ(st.error().Message(), "invalid mode") << c.yaml;
      EXPECT_EQ(l, LogLevel::Silent) << c.yaml;
    }
  }
  LogLevel l;
  EXPECT_TRUE(l.UnmarshalJSON(boost::json::parse(R"("error")")));
  EXPECT_EQ(l, LogLevel::Error);
  // 3 is Error's own number, yet JSON accepts the name alone.
  auto st = l.UnmarshalJSON(boost::json::parse("3"));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "invalid mode");
}

}  // namespace
}  // namespace core::log
