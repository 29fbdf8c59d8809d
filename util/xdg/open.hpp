// Opening a web address, a file or a folder with the desktop's default handler (xdg-open), as
// a double click in the file manager would.
//
//   auto st = xdg::Open(constant::MixinDir());
#pragma once

#include <string>

#include "core/common/errors/errors.hpp"

namespace tray::util::xdg {

// Runs xdg-open with target as its one word (no shell); an error when it cannot be run or fails.
core::Status Open(const std::string& target);

}  // namespace tray::util::xdg
