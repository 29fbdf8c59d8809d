#include "profile/write.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <span>

#include "core/common/format/format.hpp"
#include "core/common/utils/file.hpp"

namespace tray::profile {

std::string HeaderLine(std::string_view url) { return core::common::format::Sprintf("# Vorla.Tiko : %s\n\n", url); }

Status WriteProfile(const std::string& path, std::string_view content, const ContentCheck& check) {
  if (check) {
    if (auto st = check(content); !st) return st;
  }
  const std::span<const uint8_t> bytes(reinterpret_cast<const uint8_t*>(content.data()), content.size());
  // The temporary file is made 0644 inside the 0700 profile directory; it becomes 0600 before
  // it takes the profile's place.
  auto restrict = [](const std::string& tmp) -> Status {
    if (::chmod(tmp.c_str(), 0600) != 0) return std::unexpected(core::common::utils::PathError("chmod", tmp, errno));
    return {};
  };
  return core::common::utils::WriteFileAtomic(path, bytes, restrict);
}

}  // namespace tray::profile
