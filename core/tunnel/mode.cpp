/*
 * Turns routing modes into lower-case names and back; Lookup compares its input with what Text
 * returns, so the names stand in one place.
 */
#include "core/tunnel/mode.hpp"

#include "core/common/utils/strings.hpp"

namespace core::tunnel {

std::string_view TunnelModeSpec::Text(int v) {
  switch (v) {
    case Global:
      return "global";
    case Rule:
      return "rule";
    case Direct:
      return "direct";
    default:
      return "Unknown";
  }
}

std::optional<TunnelModeSpec::Value> TunnelModeSpec::Lookup(std::string_view text) {
  const std::string lower = common::utils::ToLowerASCII(text);
  // Needs the values to run without gaps from Global to Direct.
  for (int v = Global; v <= Direct; v++) {
    if (Text(v) == lower) return static_cast<Value>(v);
  }
  return std::nullopt;
}

}  // namespace core::tunnel
