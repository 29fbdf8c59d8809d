// The global hotkeys: "on" or "off".
#pragma once

#include "cmd/option.hpp"

namespace tray::cmd::hotkey {

VORLA_TRAY_OPTION_TYPE(::tray::cmd::GeneralType, ::tray::cmd::OnOffSpec("hotkey"))

}  // namespace tray::cmd::hotkey
