/*
 * Supplies the display text of each rule kind from one table.
 */
#include "core/constant/rule.hpp"

#include <array>

namespace core::constant {

// Entries stand in enum order, so a kind inserted midway must be inserted here too; 14 gives
// "RuleSet".
std::string_view RuleTypeSpec::Text(int v) {
  static constexpr std::array<std::string_view, 23> texts{
      "Domain",      "DomainSuffix", "DomainKeyword", "GeoSite", "GeoIP",   "IPCIDR",      "SrcIPCIDR", "IPSuffix",
      "SrcIPSuffix", "SrcPort",      "DstPort",       "InPort",  "Process", "ProcessPath", "RuleSet",   "Network",
      "Uid",         "InType",       "SubRules",      "Match",   "AND",     "OR",          "NOT"};
  return common::utils::TextOf(texts, v, "Unknown");
}

}  // namespace core::constant
