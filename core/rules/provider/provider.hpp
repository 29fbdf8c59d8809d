// Rule providers: named rule sets of the domain, ipcidr or classical behaviour, loaded from a
// file or over HTTP (with a local copy) and refreshed on an interval, and the process-wide
// registry that RULE-SET rules find them in.
//
//   auto p = ParseRuleProvider("ads", mapping, rules::ParseRule);   // Result<RuleProviderPtr>
//   RegisterRuleProvider("ads", *p);
//   co_await (*p)->Initial();
//   (*p)->Match(metadata);
//
// A provider's content is replaced whole on every change (an immutable set behind an atomic
// pointer), so matching never waits for a refresh and sees the old or the new content.
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <boost/json/object.hpp>

#include "core/common/value/value.hpp"
#include "core/component/resource/fetcher.hpp"
#include "core/constant/provider/interface.hpp"
#include "core/rules/common/base.hpp"

namespace core::rules::provider {

namespace cp = constant::provider;
using common::RuleParser;
using constant::Metadata;
using constant::RulePtr;
using core::common::task::Task;

// The longest piece of a rejected line that a log line shows.
inline constexpr size_t maxLoggedLine = 48;

// What every behaviour offers. Count and Match may run while OnUpdate replaces the content.
class ruleStrategy {
 public:
  virtual ~ruleStrategy() = default;
  virtual int Count() const = 0;
  virtual bool Match(const Metadata& m) const = 0;
  virtual void OnUpdate(const std::vector<std::string>& lines) = 0;
  virtual bool ShouldFindProcess() const = 0;
  virtual bool ShouldResolveIP() const = 0;
};
using ruleStrategyPtr = std::shared_ptr<ruleStrategy>;

ruleStrategyPtr newStrategy(cp::RuleType behavior, RuleParser parse);

class RuleSetProvider final : public cp::RuleProvider {
 public:
  using Fetcher = component::resource::Fetcher<std::vector<std::string>>;
  RuleSetProvider(std::string name, cp::RuleType behavior, ruleStrategyPtr strategy, std::shared_ptr<Fetcher> f);
  // Stops the refresh loop.
  ~RuleSetProvider() override;

  Task<Status> Initial() override;
  std::string Name() const override { return name_; }
  cp::ProviderType Type() const override { return cp::ProviderType::Rule; }
  // Fetches again; unchanged content is left as it is.
  Task<Status> Update() override;
  cp::VehicleType VehicleType() const override { return fetcher_->VehicleType(); }
  // Not offered: nothing calls it; gives null.
  RulePtr AsRule(std::string adapter) override;
  cp::RuleType Behavior() const override { return behavior_; }
  bool Match(const Metadata& m) const override { return strategy_->Match(m); }
  bool ShouldFindProcess() const override { return strategy_->ShouldFindProcess(); }
  bool ShouldResolveIP() const override { return strategy_->ShouldResolveIP(); }
  cp::VehiclePtr Vehicle() const { return fetcher_->Vehicle(); }
  int Count() const { return strategy_->Count(); }
  // {"behavior", "name", "ruleCount", "type": "Rule", "updatedAt", "vehicleType"}.
  boost::json::object MarshalJSON() const;

 private:
  std::string name_;
  cp::RuleType behavior_;
  ruleStrategyPtr strategy_;
  std::shared_ptr<Fetcher> fetcher_;
};
using RuleSetProviderPtr = std::shared_ptr<RuleSetProvider>;

RuleSetProviderPtr NewRuleSetProvider(std::string name, cp::RuleType behavior, std::chrono::seconds interval,
                                      cp::VehiclePtr vehicle, RuleParser parse);

// Reads one `rule-providers` entry: "type" ("file" or "http"), "behavior", "path" (inside the
// home directory), "url", "interval" (seconds).
Result<RuleSetProviderPtr> ParseRuleProvider(std::string name, const core::common::value::Mapping& mapping,
                                             RuleParser parse);

// The lines of rule-set content: the "payload" list, then the "rules" list.
Result<std::vector<std::string>> rulesParse(std::span<const uint8_t> content);

// The registry. A parse registers each provider under its name (replacing one of the same
// name); the executor then drops the names its new configuration no longer declares, which
// ends their refresh loops.
void RegisterRuleProvider(const std::string& name, cp::RuleProviderPtr p);
cp::RuleProviderPtr LookupRuleProvider(std::string_view name);
void RetainRuleProviders(const std::set<std::string, std::less<>>& names);

// While one lives, the calling thread registers and looks up in a registry of its own, which
// starts empty: a configuration parse sees only its own providers and, when it fails, leaves
// the process's registry as it was. The executor registers the providers it applies.
class RegistryScope {
 public:
  RegistryScope();
  ~RegistryScope();
  RegistryScope(const RegistryScope&) = delete;
  RegistryScope& operator=(const RegistryScope&) = delete;
  struct state;

 private:
  std::unique_ptr<state> state_;
  state* outer_;
};

// The RULE-SET rule: matches through a registered provider.
class RuleSet final : public common::Base {
 public:
  RuleSet(std::string name, std::string adapter, cp::RuleProviderPtr p, bool noResolve)
      : ruleProviderName_(std::move(name)),
        adapter_(std::move(adapter)),
        ruleProvider_(std::move(p)),
        noResolveIP_(noResolve) {}
  std::string Adapter() const override { return adapter_; }
  std::pair<bool, std::string_view> Match(const Metadata& m) const override {
    return common::answer(ruleProvider_->Match(m), adapter_);
  }
  std::string Payload() const override { return ruleProviderName_; }
  constant::RuleType RuleType() const override { return constant::RuleType::RuleSet; }
  bool ShouldResolveIP() const override { return !noResolveIP_ && ruleProvider_->ShouldResolveIP(); }
  bool ShouldFindProcess() const override { return ruleProvider_->ShouldFindProcess(); }

 private:
  std::string ruleProviderName_;
  std::string adapter_;
  cp::RuleProviderPtr ruleProvider_;
  bool noResolveIP_;
};

// "rule set %s not found" when the registry has no such provider.
Result<std::shared_ptr<RuleSet>> NewRuleSet(std::string_view name, std::string adapter, bool noResolve);

// A piece of outside text fit for a log line: at most maxLoggedLine bytes, control and
// non-ASCII bytes escaped.
std::string shortForLog(std::string_view s);

}  // namespace core::rules::provider
