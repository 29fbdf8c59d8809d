// AND, OR and NOT over inner rules written in brackets, and SUB-RULE, which sends a connection
// that meets its condition into a named sub-rule list.
//
//   auto r = NewAND("((DOMAIN-SUFFIX,a.test),(NETWORK,UDP))", "proxy", ParseRule);
//   (*r)->Payload() == "((DomainSuffix,a.test) && (Network,udp))";
//
// Logic payloads come from profiles and downloaded rule sets, so nesting is bounded
// (maxLogicDepth) and a logic rule without an inner rule is refused rather than read as a
// rule that matches everything.
#pragma once

#include <vector>

#include "core/rules/common/base.hpp"

namespace core::rules::logic {

using common::RuleParser;
using common::SubRulesPtr;
using constant::Metadata;
using constant::RulePtr;

// Logic rules inside logic rules, counting the outermost as 1.
inline constexpr int maxLogicDepth = 32;
// Brackets inside brackets in a logic payload: two a level, and room for brackets in the inner
// rules' own payloads (a regular expression's groups, say). Deeper payloads are refused while
// their brackets are read.
inline constexpr size_t maxBracketDepth = 2 * maxLogicDepth + 32;

// A bracket pair of a payload: byte positions of '(' and ')', and its number in the order of
// the opening brackets.
struct Range {
  size_t start = 0;
  size_t end = 0;
  size_t index = 0;
};

class Logic final : public common::Base {
 public:
  Logic(std::string payload, std::string adapter, constant::RuleType type, std::vector<RulePtr> rules,
        SubRulesPtr subRules, bool needIP, bool needProcess)
      : payload_(std::move(payload)),
        adapter_(std::move(adapter)),
        ruleType_(type),
        rules_(std::move(rules)),
        subRules_(std::move(subRules)),
        needIP_(needIP),
        needProcess_(needProcess) {}
  std::string Adapter() const override { return adapter_; }
  std::pair<bool, std::string_view> Match(const Metadata& m) const override;
  std::string Payload() const override { return payload_; }
  constant::RuleType RuleType() const override { return ruleType_; }
  bool ShouldResolveIP() const override { return needIP_; }
  bool ShouldFindProcess() const override { return needProcess_; }
  const std::vector<RulePtr>& Rules() const { return rules_; }

 private:
  std::string payload_;
  std::string adapter_;
  constant::RuleType ruleType_;
  std::vector<RulePtr> rules_;
  // Not owned: the lists hold SUB-RULE rules that point back at them, and a shared pointer
  // would keep every configuration's lists alive for good. The configuration's rule tables
  // own them for as long as its rules are in use.
  std::weak_ptr<const common::SubRules> subRules_;
  bool needIP_;
  bool needProcess_;
};

Result<std::shared_ptr<Logic>> NewAND(std::string_view payload, std::string adapter, const RuleParser& parse);
Result<std::shared_ptr<Logic>> NewOR(std::string_view payload, std::string adapter, const RuleParser& parse);
Result<std::shared_ptr<Logic>> NewNOT(std::string_view payload, std::string adapter, const RuleParser& parse);
Result<std::shared_ptr<Logic>> NewSubRule(std::string_view payload, std::string adapter, SubRulesPtr subRules,
                                          const RuleParser& parse);

// The bracket pairs of payload in the order of their opening brackets.
Result<std::vector<Range>> format(std::string_view payload);

}  // namespace core::rules::logic
