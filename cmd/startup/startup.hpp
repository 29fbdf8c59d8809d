// The autostart task: "on" or "off".
#pragma once

#include "cmd/option.hpp"

namespace tray::cmd::startup {

VORLA_TRAY_OPTION_TYPE(::tray::cmd::GeneralType, ::tray::cmd::OnOffSpec("startup"))

}  // namespace tray::cmd::startup
