// The autostart task as an option: "on" or "off"; never stored in the settings.
#pragma once

#include "cmd/option.hpp"

namespace tray::cmd::task {

VORLA_TRAY_OPTION_TYPE(::tray::cmd::GeneralType, ::tray::cmd::OnOffSpec("task"))

}  // namespace tray::cmd::task
