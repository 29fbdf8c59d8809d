// Writing a profile file whole: the new bytes go to a temporary file beside it (mode 0600, a
// profile may hold passwords), which replaces the old file only once it is complete and has
// passed its check. A failed or cut write, or a process killed half-way, leaves the old file
// byte for byte.
//
//   auto st = WriteProfile(path, HeaderLine(url) + body);
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "core/common/errors/errors.hpp"

namespace tray::profile {

using core::common::errors::Status;

// "# Vorla.Tiko : URL\n\n": the line a profile downloaded from its subscription begins with,
// and the empty line after it.
std::string HeaderLine(std::string_view url);

// Checks the complete new content before it replaces the file.
using ContentCheck = std::function<Status(std::string_view content)>;

Status WriteProfile(const std::string& path, std::string_view content, const ContentCheck& check = {});

}  // namespace tray::profile
