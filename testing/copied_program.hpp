// Runs this test program again from a copy placed in a fresh directory of its own, so that code
// that finds its files beside the executable sees that directory. The test the copy runs is a
// disabled one (its name starts with DISABLED_), so the normal run skips it.
//
//   TEST(Settings, DISABLED_ChildCreatesFile) { ... code that writes beside the program ... }
//   testing_support::CopiedProgram prog;
//   auto r = prog.Run("Settings.DISABLED_ChildCreatesFile");
//   EXPECT_EQ(r.status, 0) << r.output;
//   EXPECT_TRUE(std::filesystem::exists(prog.Join(".cm/config.yaml")));
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

namespace testing_support {

class CopiedProgram {
 public:
  // Makes the directory and puts the copy in it (a hard link when the file system allows it).
  CopiedProgram();
  // Kills a copy still running and removes the directory with everything in it.
  ~CopiedProgram();
  CopiedProgram(const CopiedProgram&) = delete;
  CopiedProgram& operator=(const CopiedProgram&) = delete;

  const std::string& Dir() const { return dir_; }
  const std::string& Program() const { return program_; }
  std::string Join(const std::string& name) const { return dir_ + "/" + name; }

  struct Outcome {
    int status = -1;     // the exit code, or 128 + the signal that ended it
    std::string output;  // standard output and standard error together
  };
  // Starts the copy running the one test, in workDir (Dir() when empty), with the extra
  // environment entries ("NAME=value"); the copy sees VORLA_COPIED_PROGRAM=1 as well.
  pid_t Start(const std::string& test, const std::vector<std::string>& env = {}, const std::string& workDir = "");
  // Waits for the copy started last (at most limit, then kills it) and collects its output.
  Outcome Wait(std::chrono::milliseconds limit = std::chrono::seconds(60));
  // Start and Wait.
  Outcome Run(const std::string& test, const std::vector<std::string>& env = {}, const std::string& workDir = "");

 private:
  std::string dir_;
  std::string program_;
  std::string outFile_;
  pid_t pid_ = -1;
};

// True in a copy started by CopiedProgram.
bool InCopiedProgram();

}  // namespace testing_support

// The first line of a test that only a copy may run (it writes beside the executable).
#define VORLA_COPIED_ONLY()                       \
  do {                                            \
    if (!::testing_support::InCopiedProgram()) {  \
      GTEST_SKIP() << "runs in a copied program"; \
    }                                             \
  } while (0)

namespace testing_support {}  // namespace testing_support
