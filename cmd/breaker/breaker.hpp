// The loopback exemptions for store apps: "on" or "off".
#pragma once

#include "cmd/option.hpp"

namespace tray::cmd::breaker {

VORLA_TRAY_OPTION_TYPE(::tray::cmd::GeneralType, ::tray::cmd::OnOffSpec("breaker"))

}  // namespace tray::cmd::breaker
