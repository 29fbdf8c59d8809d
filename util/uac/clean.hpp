// The cleaning of a command-line value before an action sees it.
#pragma once

#include <string>
#include <string_view>

namespace tray::util::uac {

// White space removed at both ends, then the quoting undone.
std::string CleanValue(std::string_view value);

}  // namespace tray::util::uac
