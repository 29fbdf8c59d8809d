// The overlay switches (general, tun, dns): "on" or "off", the type default "off". A family of
// their own beside the command options (cmd/option.hpp).
//
//   mixin::tun::Type("on").IsPositive();   // true
#pragma once

#include "cmd/option.hpp"

namespace tray::mixin {

struct MixinFamily;
using GeneralType = cmd::BasicOption<MixinFamily>;
using CommandType = GeneralType::CommandType;
// The base overlay type: name "", default "off".
using Type = GeneralType;

}  // namespace tray::mixin
