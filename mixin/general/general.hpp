// The general overlay switch: "on" or "off".
#pragma once

#include "mixin/option.hpp"

namespace tray::mixin::general {

VORLA_TRAY_OPTION_TYPE(::tray::mixin::GeneralType, ::tray::cmd::OnOffSpec("general"))

}  // namespace tray::mixin::general
