/*
 * Turns a rule's type name into the factory call that builds the rule, through a chain of exact
 * comparisons that ends in an error for an unknown name. Factories that can fail pass through up,
 * which gives their results one common type. The logic and sub-rule factories receive ParseRule
 * itself as an argument, so the rules inside their payloads come back through this same chain.
 */
#include "core/rules/parser.hpp"

#include <algorithm>

#include "core/common/format/format.hpp"
#include "core/rules/common/domain.hpp"
#include "core/rules/common/geo.hpp"
#include "core/rules/common/ipcidr.hpp"
#include "core/rules/common/others.hpp"
#include "core/rules/common/port.hpp"
#include "core/rules/logic/logic.hpp"
#include "core/rules/provider/provider.hpp"

namespace core::rules {

namespace {

// Converts a factory's result for a concrete rule type into a result holding the base pointer. An
// error is passed on unchanged, so its text reaches the caller of ParseRule as the factory wrote
// it.
template <class T>
Result<constant::RulePtr> up(Result<std::shared_ptr<T>> r) {
  if (!r) return Fail(r.error());
  return constant::RulePtr(std::move(*r));
}

}  // namespace

Result<constant::RulePtr> ParseRule(std::string_view tp, std::string_view payload, std::string_view targetView,
                                    const std::vector<std::string>& params, const SubRulesPtr& subRules) {
  // The comparison is exact: {"x", "no-resolve"} sets the flag, while " no-resolve" with a leading
  // blank does not.
  const bool noResolve = std::find(params.begin(), params.end(), "no-resolve") != params.end();
  std::string target(targetView);
  using constant::RuleType;
  if (tp == "DOMAIN") return constant::RulePtr(common::NewDomain(payload, target));
  if (tp == "DOMAIN-SUFFIX") return constant::RulePtr(common::NewDomainSuffix(payload, target));
  if (tp == "DOMAIN-KEYWORD") return constant::RulePtr(common::NewDomainKeyword(payload, target));
  if (tp == "GEOSITE") return up(common::NewGEOSITE(payload, target));
  if (tp == "GEOIP") return up(common::NewGEOIP(payload, target, noResolve));
  // Both names build the same rule, since the name itself is not handed to the factory.
  if (tp == "IP-CIDR" || tp == "IP-CIDR6") {
    return up(common::NewIPCIDR(payload, target, {.noResolveIP = noResolve}));
  }
  // Rules on the source address fix the no-resolve flag to true, whatever the parameters say.
  if (tp == "SRC-IP-CIDR") return up(common::NewIPCIDR(payload, target, {.noResolveIP = true, .isSourceIP = true}));
  if (tp == "IP-SUFFIX") return up(common::NewIPSuffix(payload, target, false, noResolve));
  if (tp == "SRC-IP-SUFFIX") return up(common::NewIPSuffix(payload, target, true, true));
  if (tp == "SRC-PORT") return up(common::NewPort(payload, target, RuleType::SrcPort));
  if (tp == "DST-PORT") return up(common::NewPort(payload, target, RuleType::DstPort));
  if (tp == "IN-PORT") return up(common::NewPort(payload, target, RuleType::InPort));
  // The last argument selects what is compared: true for the process name, false for its path.
  if (tp == "PROCESS-NAME") return constant::RulePtr(common::NewProcess(std::string(payload), target, true));
  if (tp == "PROCESS-PATH") return constant::RulePtr(common::NewProcess(std::string(payload), target, false));
  if (tp == "RULE-SET") return up(provider::NewRuleSet(payload, target, noResolve));
  if (tp == "NETWORK") return up(common::NewNetworkType(payload, target));
  if (tp == "UID") return Fail(Error("uid rule not support this platform"));
  if (tp == "IN-TYPE") return up(common::NewInType(payload, target));
  if (tp == "SUB-RULE") return up(logic::NewSubRule(payload, target, subRules, ParseRule));
  if (tp == "AND") return up(logic::NewAND(payload, target, ParseRule));
  if (tp == "OR") return up(logic::NewOR(payload, target, ParseRule));
  if (tp == "NOT") return up(logic::NewNOT(payload, target, ParseRule));
  // The payload is ignored, so this rule cannot fail to build.
  if (tp == "MATCH") return constant::RulePtr(common::NewMatch(target));
  return Fail(Errorf("unsupported rule type %s", tp));
}

}  // namespace core::rules
