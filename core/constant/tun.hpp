// The stack a TUN inbound asks for.
//
//   TUNStack s;  s.UnmarshalJSON(v);                    // "gvisor", "GVISOR", "gVisor" -> Gvisor
//   auto it = tunStackNames.Lookup(Lower(stackText));   // how the TUN inbound reads its option
#pragma once

#include <optional>
#include <string_view>

#include "core/common/utils/enumeration.hpp"

namespace core::constant {

struct TUNStackSpec {
  enum Value : int { Gvisor = 0, System = 1, LWIP = 2 };
  static std::string_view Text(int v);
  friend std::string_view EnumText(Value v) { return Text(v); }
  static constexpr bool kJSON = true;
  // Lower-cases the text first.
  static std::optional<Value> Lookup(std::string_view text);
  static constexpr std::string_view kInvalid = "invalid tun stack";
  static constexpr bool kYAMLDecodeErrors = true;
};
// "gVisor", "System", "LWIP"; anything else prints "unknown".
using TUNStack = common::utils::Enumeration<TUNStackSpec>;

// Keyed by the display texts in lower case.
inline constexpr common::utils::NameTable<TUNStack, 3> tunStackNames{{{
    {"gvisor", TUNStack::Gvisor},
    {"system", TUNStack::System},
    {"lwip", TUNStack::LWIP},
}}};

}  // namespace core::constant
