/*
 * Checks that the application's files are located by the executable and not by the working
 * directory. The second test runs a copy of the program from another directory and names the
 * disabled test to it; the copy writes its paths to paths.txt beside itself, and the parent reads
 * them back.
 */
#include "util/common/path.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "constant/path.hpp"
#include "testing/copied_program.hpp"
#include "testing/testing.hpp"

namespace tray::util::common {
namespace {

namespace fs = std::filesystem;

// Writes what the copy sees as its paths into a file beside it.
TEST(Paths, DISABLED_CopyReportsItsPaths) {
  VORLA_COPIED_ONLY();
  InitPaths();
  std::ofstream out(ExeDir() + "/paths.txt");
  out << WorkDir() << "\n"
      << ExePath() << "\n"
      << ExeDir() << "\n"
      << constant::ConfigDir() << "\n"
      << constant::ProfileDir() << "\n"
      << constant::MixinDir() << "\n"
      << constant::TaskFile() << "\n";
}

TEST(Paths, FollowTheExecutableNotTheWorkingDirectory) {
  testing_support::CopiedProgram prog;
  testing_support::TempDir work;
  const auto r = prog.Run("Paths.DISABLED_CopyReportsItsPaths", {}, work.Path());
  ASSERT_EQ(r.status, 0) << r.output;
  std::ifstream in(prog.Join("paths.txt"));
  std::string workDir, exePath, exeDir, configDir, profileDir, mixinDir, taskFile;
  // The lines carry no labels, so this order must match the order in which the copy writes them.
  std::getline(in, workDir);
  std::getline(in, exePath);
  std::getline(in, exeDir);
  std::getline(in, configDir);
  std::getline(in, profileDir);
  std::getline(in, mixinDir);
  std::getline(in, taskFile);
  // The copy reports paths with symbolic links resolved; the expected ones need the same
  // treatment, or a temporary directory reached through a link would fail the comparison.
  const std::string dir = fs::canonical(prog.Dir()).string();
  EXPECT_EQ(workDir, fs::canonical(work.Path()).string());
  EXPECT_EQ(exePath, fs::canonical(prog.Program()).string());
  EXPECT_EQ(exeDir, dir);
  EXPECT_EQ(configDir, dir + "/.cm");
  EXPECT_EQ(profileDir, dir + "/.core/.profile");
  EXPECT_EQ(mixinDir, dir + "/.core/.mixin");
  EXPECT_EQ(taskFile, dir + "/.cm/task.xml");
  // Nothing is created by forming the paths.
  EXPECT_FALSE(fs::exists(dir + "/.cm"));
}

}  // namespace
}  // namespace tray::util::common
