// The system-proxy switch as a notification describes it: "on" or "off"; never stored.
#pragma once

#include "cmd/option.hpp"

namespace tray::cmd::sys {

VORLA_TRAY_OPTION_TYPE(::tray::cmd::GeneralType, ::tray::cmd::OnOffSpec("sys"))

}  // namespace tray::cmd::sys
