#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <vector>

#include "constant/path.hpp"

namespace tray::constant::detail {

std::string homeDir() {
  if (const char* h = std::getenv("HOME"); h && *h) return h;
  std::vector<char> buf(16384);
  passwd pw{};
  passwd* found = nullptr;
  if (::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &found) == 0 && found && found->pw_dir) {
    return found->pw_dir;
  }
  return {};
}

// The desktop's menu reads entries from the applications folder and its subfolders, so a
// folder of the program's own there plays the part of a Start-menu folder.
std::string startMenuDir(const std::string& home) {
  std::filesystem::path data;
  if (const char* x = std::getenv("XDG_DATA_HOME"); x && *x == '/') {
    data = x;
  } else {
    data = std::filesystem::path(home) / ".local/share";
  }
  return (data / "applications" / "Vorla.Tiko").string();
}

}  // namespace tray::constant::detail
