/*
 * Opens the tray's log in whichever terminal program is installed. TerminalCommand tries its
 * candidates in order through findProgram and builds the words to run; ShowCmd passes them to
 * exec::Run, which waits for the program and turns a non-zero exit into an error.
 */
#include <unistd.h>

#include <cstdlib>
#include <sstream>

#include "util/common/path.hpp"
#include "util/console/console.hpp"
#include "util/exec/exec.hpp"

namespace tray::util::console {

namespace {

// The file's full path when name is found on the search path.
std::string findProgram(const std::string& name) {
  // A name with a slash is taken as a path and not searched for.
  if (name.find('/') != std::string::npos) return ::access(name.c_str(), X_OK) == 0 ? name : std::string();
  const char* path = std::getenv("PATH");
  std::istringstream dirs(path ? path : "/usr/bin:/bin");
  for (std::string dir; std::getline(dirs, dir, ':');) {
    // An empty entry, as between the colons of "/bin::/usr/bin", is skipped, so the current
    // directory is not searched on its account.
    if (dir.empty()) continue;
    std::string full = dir + "/" + name;
    if (::access(full.c_str(), X_OK) == 0) return full;
  }
  return {};
}

}  // namespace

core::Result<std::vector<std::string>> TerminalCommand(const std::string& file) {
  struct Terminal {
    std::string name;
    const char* run;  // the switch after which the command's words follow
  };
  std::vector<Terminal> terminals;
  // The user's choice comes first and is given "-e". If it cannot be found, the loop below goes on
  // to the fixed names.
  if (const char* t = std::getenv("TERMINAL"); t && *t) terminals.push_back({t, "-e"});
  terminals.insert(terminals.end(), {{"x-terminal-emulator", "-e"},
                                     {"gnome-terminal", "--"},
                                     {"konsole", "-e"},
                                     {"xfce4-terminal", "-x"},
                                     {"xterm", "-e"}});
  for (const auto& t : terminals) {
    std::string found = findProgram(t.name);
    if (found.empty()) continue;
    // The file stays one word of its own, so spaces in its path need no quoting.
    return std::vector<std::string>{found, t.run, "tail", "-n", "30", "-F", file};
  }
  return core::Fail(std::string("no terminal to show the log in (Debian package xterm, or any x-terminal-emulator)"));
}

core::Status ShowCmd() {
  auto argv = TerminalCommand(util::common::ExeDir() + "/log/Vorla.Tiko.log");
  if (!argv) return core::Fail(argv.error());
  return exec::Run(*argv);
}

}  // namespace tray::util::console
