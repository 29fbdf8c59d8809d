/*
 * Checks the flag parser through its outcome: the stored values, the place where reading stops,
 * and the exit code with its text.
 */
#include "common/flags.hpp"

#include <gtest/gtest.h>

namespace tray::common {
namespace {

TEST(Flags, FormsValuesAndWhereReadingStops) {
  // Mixes the accepted forms in one call. "-protocol=x" is not a defined flag and would fail if
  // read, so its place after "call" proves that reading stopped.
  auto r = ParseFlags({"-log-level", "debug", "--disabled-core", "-d=/x", "-v=false", "call", "-protocol=x"}, "p");
  ASSERT_FALSE(r.Exit) << r.Output;
  EXPECT_EQ(r.Values.LogLevel, "debug");
  EXPECT_TRUE(r.Values.DisabledCore);
  EXPECT_FALSE(r.Values.DisabledDashboard);
  EXPECT_EQ(r.Values.D, "/x");
  EXPECT_FALSE(r.Values.V);
  EXPECT_EQ(r.Values.Args, (std::vector<std::string>{"call", "-protocol=x"}));

  // The word call first: no flag is read at all.
  r = ParseFlags({"call", "-log-level=bad"}, "p");
  ASSERT_FALSE(r.Exit);
  EXPECT_EQ(r.Values.LogLevel, "info");
  // "-x" is undefined as well, and passes only because "--" comes before it.
  r = ParseFlags({"--", "-x"}, "p");
  ASSERT_FALSE(r.Exit);
  EXPECT_EQ(r.Values.Args, std::vector<std::string>{"-x"});
}

TEST(Flags, ErrorsAndHelp) {
  struct Case {
    std::vector<std::string> args;
    int exit;
    // A part of the output, not the whole, because the usage text follows an error message.
    std::string says;
  } cases[] = {
      {{"-protocol=vorla://x"}, 2, "flag provided but not defined: -protocol"},
      {{"-log-level"}, 2, "flag needs an argument: -log-level"},
      {{"-disabled-core=maybe"}, 2, "invalid boolean value \"maybe\" for -disabled-core"},
      {{"---x"}, 2, "bad flag syntax: ---x"},
      {{"-h"}, 0, "Usage of p:"},
      {{"--help"}, 0, "running without dashboard"},
  };
  for (const auto& c : cases) {
    auto r = ParseFlags(c.args, "p");
    ASSERT_TRUE(r.Exit) << c.args[0];
    EXPECT_EQ(*r.Exit, c.exit) << c.args[0];
    EXPECT_NE(r.Output.find(c.says), std::string::npos) << r.Output;
  }
}

TEST(Flags, LogLevelTable) {
  EXPECT_EQ(LogLevelIsDebug("debug"), true);
  // Levels other than "debug" must give false, which is distinct from the empty result for an
  // invalid text.
  for (auto v : {"info", "warn", "error", "fatal"}) EXPECT_EQ(LogLevelIsDebug(v), false) << v;
  // The core's own level name is no flag value.
  for (auto v : {"warning", "Debug", "", "silent"}) EXPECT_EQ(LogLevelIsDebug(v), std::nullopt) << v;
}

}  // namespace
}  // namespace tray::common
