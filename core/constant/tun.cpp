/*
 * Converts TUN stack values to display texts and parses text back without regard to letter case.
 */
#include "core/constant/tun.hpp"

#include <array>
#include <string>

#include "core/common/utils/strings.hpp"

namespace core::constant {

std::string_view TUNStackSpec::Text(int v) {
  static constexpr std::array<std::string_view, 3> texts{"gVisor", "System", "LWIP"};
  return common::utils::TextOf(texts, v, "unknown");
}

// The table's keys are lower case, so "GVISOR" becomes "gvisor" before the search.
std::optional<TUNStackSpec::Value> TUNStackSpec::Lookup(std::string_view text) {
  if (auto s = tunStackNames.Lookup(common::utils::ToLowerASCII(text))) return *s;
  return std::nullopt;
}

}  // namespace core::constant
