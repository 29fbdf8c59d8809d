/*
 * Turns provider, vehicle and rule set kinds into display texts by using the enum value as an
 * array position.
 */
#include "core/constant/provider/interface.hpp"

#include <array>

namespace core::constant::provider {

using common::utils::TextOf;

std::string_view ProviderTypeSpec::Text(int v) {
  static constexpr std::array<std::string_view, 2> texts{"Proxy", "Rule"};
  return TextOf(texts, v, "Unknown");
}

// The order must follow the header's values: 2 gives "Compatible".
std::string_view VehicleTypeSpec::Text(int v) {
  static constexpr std::array<std::string_view, 3> texts{"File", "HTTP", "Compatible"};
  return TextOf(texts, v, "Unknown");
}

std::string_view RuleTypeSpec::Text(int v) {
  static constexpr std::array<std::string_view, 3> texts{"Domain", "IPCIDR", "Classical"};
  return TextOf(texts, v, "Unknown");
}

}  // namespace core::constant::provider
