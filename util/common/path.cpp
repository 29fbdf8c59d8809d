/*
 * Takes the working directory and the executable's path on the first call and keeps them until the
 * process ends. The accessors all read one function-local static, so concurrent first calls wait
 * for a single initialisation, and a later chdir changes nothing.
 */
#include "util/common/path.hpp"

#include <cstdio>
#include <cstdlib>
#include <filesystem>

namespace tray::util::common {

namespace {

struct Paths {
  std::string workDir;
  std::string exePath;
  std::string exeDir;
};

std::string orDie(std::string value, const std::string& why, const char* what) {
  if (value.empty()) {
    std::fprintf(stderr, "cannot determine the %s: %s\n", what, why.c_str());
    std::exit(1);
  }
  return value;
}

const Paths& paths() {
  static const Paths p = [] {
    Paths out;
    std::string why;
    // orDie takes why by reference, so it sees the reason whichever argument is evaluated first.
    out.workDir = orDie(detail::currentWorkDir(why), why, "working directory");
    out.exePath = orDie(detail::executablePath(why), why, "executable's path");
    out.exeDir = std::filesystem::path(out.exePath).parent_path().string();
    return out;
  }();
  return p;
}

}  // namespace

const std::string& WorkDir() { return paths().workDir; }
const std::string& ExePath() { return paths().exePath; }
const std::string& ExeDir() { return paths().exeDir; }
void InitPaths() { (void)paths(); }

}  // namespace tray::util::common
