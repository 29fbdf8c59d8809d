// The one check every profile name from outside passes (links, dialogs, downloads), and the
// profile file it names.
//
//   if (auto st = CheckProfileName(name); !st) return st;        // "invalid profile name ..."
//   auto path = ProfilePath(name);                                // ProfileDir/name.yaml
#pragma once

#include <string>
#include <string_view>

#include "core/common/errors/errors.hpp"

namespace tray::profile {

using core::common::errors::Result;
using core::common::errors::Status;

// A name is a plain file name: not empty, at most 200 bytes, no "/" or "\", not "." or "..",
// no leading ".", no control characters and no ":" (a drive or stream on Windows).
Status CheckProfileName(std::string_view name);

// dir/name.yaml for a checked name, cleaned and confirmed to lie inside dir.
Result<std::string> ProfilePathIn(const std::string& dir, std::string_view name);
// ProfilePathIn with the profile directory.
Result<std::string> ProfilePath(std::string_view name);

}  // namespace tray::profile
