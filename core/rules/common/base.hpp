// The basic rule kinds. Each is an immutable record built once from a rule line and then
// matched from any number of tasks at once, without a lock and without allocating.
//
//   auto r = NewDomainSuffix("Example.COM", "proxy");   // stored as "example.com"
//   r->Match(metadata);                                  // {true, "proxy"} for "a.example.com"
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/common/errors/errors.hpp"
#include "core/constant/rule.hpp"

namespace core::rules::common {

namespace kit = ::core::common;
using constant::Metadata;
using constant::RuleType;

// "payloadRule error": a payload that does not read for its rule type.
extern const Error errPayload;

// What every basic rule shares: it needs neither the process nor the address unless it says so.
class Base : public constant::Rule {
 public:
  bool ShouldFindProcess() const override { return false; }
  bool ShouldResolveIP() const override { return false; }
};

// A match answer: whether it matched, and the target.
inline std::pair<bool, std::string_view> answer(bool ok, const std::string& adapter) {
  return {ok, ok ? std::string_view(adapter) : std::string_view()};
}

}  // namespace core::rules::common

namespace core::rules::common {

// The sub-rule lists of a configuration, by name.
using SubRules = std::map<std::string, std::vector<constant::RulePtr>, std::less<>>;
using SubRulesPtr = std::shared_ptr<const SubRules>;

// How rules that hold other rules build them: ParseRule (type name, payload, target, parameters,
// sub-rule lists or null).
using RuleParser =
    std::function<Result<constant::RulePtr>(std::string_view tp, std::string_view payload, std::string_view target,
                                            const std::vector<std::string>& params, const SubRulesPtr& subRules)>;

}  // namespace core::rules::common
