// Start-up step "fourth": the files a first run creates, carried inside the program. A
// directory that exists is never refilled, so a second start rewrites nothing.
//
//   fourth::Run();   // menu entry, profile directory with the default profile, overlays
#pragma once

#include <string>

#include "core/common/errors/errors.hpp"

namespace tray::app::bridge::start::fourth {

using core::common::errors::Status;

// Logs "[bridge] Step Fourth: Checking..." and creates what is missing, in order: the menu
// folder with the program's entry, the profile directory (0700) with "config.yaml", the overlay
// directory (0700) with the built-in overlays. A directory that cannot be made is logged,
// notified, and (profile or overlay directory) sets DisabledCore.
void Run();

// The applications entry that starts target, written to linkPath (the desktop's form of a
// Start-menu shortcut).
Status MakeLink(const std::string& target, const std::string& linkPath);

// The default profile and the overlay documents as the program carries them.
std::string_view DefaultProfile();

}  // namespace tray::app::bridge::start::fourth
