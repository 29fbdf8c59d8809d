#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "util/common/path.hpp"

namespace tray::util::common::detail {

std::string currentWorkDir(std::string& why) {
  std::string buf(4096, '\0');
  for (;;) {
    if (::getcwd(buf.data(), buf.size())) return std::string(buf.c_str());
    if (errno != ERANGE || buf.size() > (1u << 20)) {
      why = std::strerror(errno);
      return {};
    }
    buf.resize(buf.size() * 2);
  }
}

// The kernel's link names the file the process was started from, with every symbolic link
// resolved; a copy of the program therefore finds its files beside the copy.
std::string executablePath(std::string& why) {
  std::string buf(4096, '\0');
  for (;;) {
    const ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size());
    if (n < 0) {
      why = std::strerror(errno);
      return {};
    }
    if (static_cast<size_t>(n) < buf.size()) return buf.substr(0, static_cast<size_t>(n));
    if (buf.size() > (1u << 20)) {
      why = "path too long";
      return {};
    }
    buf.resize(buf.size() * 2);
  }
}

}  // namespace tray::util::common::detail
