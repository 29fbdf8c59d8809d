/*
 * Tests the choice of terminal and the words it is given, without opening a window. FakeTerminals
 * points PATH at a temporary directory of small scripts, so the lookup finds just those, and
 * restores the environment when it goes out of scope.
 */
#include "util/console/console.hpp"

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "core/common/utils/file.hpp"
#include "testing/testing.hpp"

namespace tray::util::console {
namespace {

namespace fs = std::filesystem;

// A search path holding only the given stand-in terminals (each records its words).
class FakeTerminals {
 public:
  explicit FakeTerminals(std::initializer_list<const char*> names) {
    // Copied into strings at once, because the setenv and unsetenv calls below may invalidate what
    // getenv returned.
    old_ = std::getenv("PATH") ? std::getenv("PATH") : "";
    const char* t = std::getenv("TERMINAL");
    oldTerminal_ = t ? t : "";
    // Tells an unset TERMINAL from an empty one, so the destructor does not create a variable that
    // was not there.
    hadTerminal_ = t != nullptr;
    for (const char* n : names) {
      std::string path = dir_.Join(n);
      // The script writes its own path and then each argument on a separate line, which keeps word
      // boundaries visible. It names /bin/sh in full since PATH no longer leads there.
      std::ofstream(path) << "#!/bin/sh\nprintf '%s\\n' \"$0\" \"$@\" > " << dir_.Join("words") << "\n";
      fs::permissions(path, fs::perms::owner_all);
    }
    ::setenv("PATH", dir_.Path().c_str(), 1);
    ::unsetenv("TERMINAL");
  }
  ~FakeTerminals() {
    ::setenv("PATH", old_.c_str(), 1);
    if (hadTerminal_) ::setenv("TERMINAL", oldTerminal_.c_str(), 1);
  }
  std::string Join(const std::string& n) const { return dir_.Join(n); }

 private:
  testing_support::TempDir dir_;
  std::string old_, oldTerminal_;
  bool hadTerminal_ = false;
};

TEST(Console, TheTerminalFollowsTheLogFile) {
  FakeTerminals fake({"x-terminal-emulator", "gnome-terminal"});
  auto argv = TerminalCommand("/var/log/v.log");
  ASSERT_TRUE(argv) << argv.error().Message();
  EXPECT_EQ(*argv, (std::vector<std::string>{fake.Join("x-terminal-emulator"), "-e", "tail", "-n", "30", "-F",
                                             "/var/log/v.log"}));

  // ShowCmd returns after the script has ended, so the words file is complete when it is read.
  ASSERT_TRUE(ShowCmd());
  auto words = core::common::utils::ReadFile(fake.Join("words"));
  ASSERT_TRUE(words);
  // Searches for parts of the text because the script's path and the executable's directory differ
  // from run to run.
  EXPECT_NE(words->find("-e\ntail\n-n\n30\n-F\n"), std::string::npos) << *words;
  EXPECT_NE(words->find("/log/Vorla.Tiko.log\n"), std::string::npos) << *words;
}

TEST(Console, GnomeTerminalTakesTheCommandAfterTwoDashesAndNoTerminalIsAnError) {
  {
    // The inner block ends this fake before the next one is made, so each saves and restores the
    // real environment.
    FakeTerminals fake({"gnome-terminal"});
    auto argv = TerminalCommand("f");
    ASSERT_TRUE(argv);
    EXPECT_EQ((*argv)[1], "--");
  }
  FakeTerminals none({});
  auto argv = TerminalCommand("f");
  ASSERT_FALSE(argv);
  EXPECT_NE(argv.error().Message().find("xterm"), std::string::npos);
}

}  // namespace
}  // namespace tray::util::console
