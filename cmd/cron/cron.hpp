// The subscription update job every three hours: "on" or "off" (the type default "off"; a new settings file starts with
// "on").
#pragma once

#include "cmd/option.hpp"

namespace tray::cmd::cron {

VORLA_TRAY_OPTION_TYPE(::tray::cmd::GeneralType, ::tray::cmd::OnOffSpec("cron"))

}  // namespace tray::cmd::cron
