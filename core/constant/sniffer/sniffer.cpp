/*
 * Maps sniffer protocol values to their texts by array position: 1 gives "HTTP".
 */
#include "core/constant/sniffer/sniffer.hpp"

#include <array>

namespace core::constant::sniffer {

std::string_view TypeSpec::Text(int v) {
  static constexpr std::array<std::string_view, 2> texts{"TLS", "HTTP"};
  return common::utils::TextOf(texts, v, "Unknown");
}

}  // namespace core::constant::sniffer
