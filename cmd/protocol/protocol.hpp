// The URL-protocol registration: "on" or "off".
#pragma once

#include "cmd/option.hpp"

namespace tray::cmd::protocol {

VORLA_TRAY_OPTION_TYPE(::tray::cmd::GeneralType, ::tray::cmd::OnOffSpec("protocol"))

}  // namespace tray::cmd::protocol
