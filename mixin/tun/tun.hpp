// The TUN overlay switch: "on" or "off".
#pragma once

#include "mixin/option.hpp"

namespace tray::mixin::tun {

VORLA_TRAY_OPTION_TYPE(::tray::mixin::GeneralType, ::tray::cmd::OnOffSpec("tun"))

}  // namespace tray::mixin::tun
