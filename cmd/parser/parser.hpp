// Option values from their texts, by option name.
//
//   parser::GetCmdValue("cron", "on");              // cron "on"
//   parser::GetCmdValue("cron", "maybe");           // cron "": not valid
//   parser::GetCmdOrDefaultValue("cron", "maybe");  // cron "off", the type default
//   parser::GetMixinOrDefaultValue("tun", "");      // tun "off"
#pragma once

#include <string_view>

#include "cmd/option.hpp"
#include "mixin/option.hpp"

namespace tray::cmd::parser {

// For "cron", "task", "proxy", "hotkey", "autosys", "breaker", "startup" and "protocol": the
// value of that option's table for text, or the option's empty value. Any other name logs
// "[cmd.parser] command "<name>" is not support" and gives the empty base value.
GeneralType GetCmdValue(std::string_view name, std::string_view text);
// GetCmdValue, or its type's default when that is not valid.
GeneralType GetCmdOrDefaultValue(std::string_view name, std::string_view text);
// The same for "dns", "tun" and "general".
mixin::GeneralType GetMixinValue(std::string_view name, std::string_view text);
mixin::GeneralType GetMixinOrDefaultValue(std::string_view name, std::string_view text);

}  // namespace tray::cmd::parser
