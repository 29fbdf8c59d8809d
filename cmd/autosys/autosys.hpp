// Setting the system proxy when the tray starts: "on" or "off".
#pragma once

#include "cmd/option.hpp"

namespace tray::cmd::autosys {

VORLA_TRAY_OPTION_TYPE(::tray::cmd::GeneralType, ::tray::cmd::OnOffSpec("autosys"))

}  // namespace tray::cmd::autosys
