// The notification icon as a file: the notification service takes an icon by path, so the
// picture carried inside the program is written once into a directory of the user's own.
//
//   static_::SetNotifyIcon(iconBytes);          // at start-up
//   std::string p = static_::NotifyIconPath();  // "" when writing failed
#pragma once

#include <string>
#include <string_view>

#include "core/common/errors/errors.hpp"

namespace tray::static_ {

using core::Result;

// The path of a file holding bytes: "Vorla.Tiko_icon_" and the MD5 digest of the bytes (32
// lower-case hex digits) inside the user's runtime directory ($XDG_RUNTIME_DIR/Vorla.Tiko, or a
// per-user directory under the temporary directory), which is created 0700 and must belong to
// the user. The file is created 0644 with exclusive creation and never through a symbolic
// link; one already there is reused when its content matches the digest, and replaced when not.
Result<std::string> iconBytesToFilePath(std::string_view bytes);
// The same under a directory the caller names (tests).
Result<std::string> iconBytesToFilePathIn(const std::string& dir, std::string_view bytes);

// Writes the notification icon (iconBytesToFilePath) and records its path; a failure is logged
// and leaves the path empty, so notifications then show no icon.
void SetNotifyIcon(std::string_view bytes);
// The recorded path; empty before SetNotifyIcon or after a failure.
std::string NotifyIconPath();

}  // namespace tray::static_
