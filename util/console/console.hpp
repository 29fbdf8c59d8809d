// The log console: a terminal window that shows the last 30 lines of the tray's log file and
// keeps following it (across the half-day rotation, by the file's stable link name).
//
//   std::thread([] { if (auto st = console::ShowCmd(); !st) log::Errorln("%v", st.error()); }).detach();
#pragma once

#include <string>
#include <vector>

#include "core/common/errors/errors.hpp"

namespace tray::util::console {

// The terminal's words for following file: the first terminal found among $TERMINAL,
// x-terminal-emulator, gnome-terminal, konsole, xfce4-terminal and xterm, running
// "tail -n 30 -F file". An error names the package to install when none is found.
core::Result<std::vector<std::string>> TerminalCommand(const std::string& file);

// Opens the console on the tray's log file and waits until it is closed.
core::Status ShowCmd();

}  // namespace tray::util::console
