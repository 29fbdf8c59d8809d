// The routing mode: global (every connection through GLOBAL), rule, or direct.
//
//   TunnelMode m;  if (auto st = m.UnmarshalYAML(node); !st) ...;   // "Rule" reads as rule
#pragma once

#include <optional>
#include <string_view>

#include "core/common/utils/enumeration.hpp"

namespace core::tunnel {

struct TunnelModeSpec {
  enum Value : int { Global = 0, Rule = 1, Direct = 2 };
  static std::string_view Text(int v);
  friend std::string_view EnumText(Value v) { return Text(v); }
  static constexpr bool kJSON = true;
  // Lower-cases the text first, so any letter case reads.
  static std::optional<Value> Lookup(std::string_view text);
  static constexpr std::string_view kInvalid = "invalid mode";
  static constexpr bool kYAMLDecodeErrors = false;
};
// "global", "rule", "direct"; anything else prints "Unknown".
using TunnelMode = common::utils::Enumeration<TunnelModeSpec>;

}  // namespace core::tunnel
