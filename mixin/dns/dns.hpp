// The DNS overlay switch: "on" or "off".
#pragma once

#include "mixin/option.hpp"

namespace tray::mixin::dns {

VORLA_TRAY_OPTION_TYPE(::tray::mixin::GeneralType, ::tray::cmd::OnOffSpec("dns"))

}  // namespace tray::mixin::dns
