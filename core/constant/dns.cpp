/*
 * Maps DNS mode and address-family numbers to their texts and back; each number is an index into
 * its text array, so the array order has to follow the enum values.
 */
#include "core/constant/dns.hpp"

#include <array>

namespace core::constant {

using common::utils::TextOf;

std::string_view DNSModeSpec::Text(int v) {
  static constexpr std::array<std::string_view, 4> texts{"normal", "fake-ip", "redir-host", "hosts"};
  // An index outside the array, such as 4, prints "unknown".
  return TextOf(texts, v, "unknown");
}

std::optional<DNSModeSpec::Value> DNSModeSpec::Lookup(std::string_view text) {
  if (auto m = dnsModeNames.Lookup(text)) return *m;
  return std::nullopt;
}

std::string_view DNSPreferSpec::Text(int v) {
  static constexpr std::array<std::string_view, 5> texts{"dual", "ipv4", "ipv6", "ipv4-prefer", "ipv6-prefer"};
  return TextOf(texts, v, "dual");
}

DNSPrefer NewDNSPrefer(std::string_view text) { return dnsPreferNames.Lookup(text).value_or(DNSPrefer::DualStack); }

}  // namespace core::constant
