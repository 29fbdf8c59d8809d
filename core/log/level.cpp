/*
 * Turns level numbers into names by array position, and names back into levels through
 * levelMapping, giving nullopt for a name not listed.
 */
#include "core/log/level.hpp"

#include <array>

namespace core::log {

std::string_view LogLevelSpec::Text(int v) {
  static constexpr std::array<std::string_view, 5> texts{"debug", "info", "warning", "error", "silent"};
  return common::utils::TextOf(texts, v, "unknown");
}

std::optional<LogLevelSpec::Value> LogLevelSpec::Lookup(std::string_view text) {
  if (auto l = levelMapping.Lookup(text)) return *l;
  return std::nullopt;
}

}  // namespace core::log
