/*
 * Reads the kernel's link to the running program, so the result depends neither on argv nor on the
 * working directory.
 */
#include <unistd.h>

#include <cerrno>
#include <climits>

#include "core/common/utils/file.hpp"
#include "util/uac/exe.hpp"

namespace tray::util::uac {

core::Result<std::string> ExecutablePath() {
  char buf[PATH_MAX];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf);
  if (n < 0) return core::Fail(core::common::utils::PathError("readlink", "/proc/self/exe", errno));
  // readlink adds no terminating zero, so the length has to come from n.
  return std::string(buf, static_cast<size_t>(n));
}

}  // namespace tray::util::uac
