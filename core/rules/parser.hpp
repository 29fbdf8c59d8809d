// Builds one rule from its parts: type name (compared exactly, so callers upper-case profile
// lines), payload, target, parameters ("no-resolve" anywhere counts), and the configuration's
// sub-rule lists (for SUB-RULE only; may be null).
//
//   auto r = ParseRule("DOMAIN-SUFFIX", "example.com", "proxy", {}, nullptr);
//   auto a = ParseRule("AND", "((NETWORK,UDP),(DST-PORT,53))", "dns", {}, nullptr);
#pragma once

#include "core/rules/common/base.hpp"

namespace core::rules {

using common::SubRules;
using common::SubRulesPtr;

Result<constant::RulePtr> ParseRule(std::string_view tp, std::string_view payload, std::string_view target,
                                    const std::vector<std::string>& params, const SubRulesPtr& subRules);

}  // namespace core::rules
