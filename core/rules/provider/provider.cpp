/*
 * Loads named rule sets and keeps the registry in which RULE-SET rules find them.
 * ParseRuleProvider checks an entry and wires a fetcher to a strategy without loading content;
 * Initial then fetches, rulesParse turns the bytes into lines, and the strategy builds its set
 * from them. Later changes reach the strategy through Update or through the fetcher's callback.
 * The registry is shared by the process unless a RegistryScope on the calling thread puts its own
 * in front. A provider must be registered before a rule naming it is built, because NewRuleSet
 * looks it up once.
 */
#include "core/rules/provider/provider.hpp"

#include <mutex>

#include "core/common/format/format.hpp"
#include "core/common/structure/structure.hpp"
#include "core/common/utils/rfc3339.hpp"
#include "core/common/value/yaml.hpp"
#include "core/component/resource/vehicle.hpp"

namespace core::rules::provider {

namespace value = core::common::value;

namespace {

// The decoded form of one entry. Interval counts seconds and stays 0 when the entry leaves it out.
struct ruleProviderSchema {
  std::string Type;
  std::string Behavior;
  std::string Path;
  std::string URL;
  int64_t Interval = 0;
};
STRUCTURE_FIELDS(ruleProviderSchema, Field("type", &ruleProviderSchema::Type),
                 Field("behavior", &ruleProviderSchema::Behavior), Field("path", &ruleProviderSchema::Path),
                 Field("url,omitempty", &ruleProviderSchema::URL),
                 Field("interval,omitempty", &ruleProviderSchema::Interval));

}  // namespace

RuleSetProvider::RuleSetProvider(std::string name, cp::RuleType behavior, ruleStrategyPtr strategy,
                                 std::shared_ptr<Fetcher> f)
    : name_(std::move(name)), behavior_(behavior), strategy_(std::move(strategy)), fetcher_(std::move(f)) {}

// The fetcher is held by a shared pointer and might outlive this object, so it is stopped
// explicitly. A destructor has no way to report the status, which is why it is dropped.
RuleSetProvider::~RuleSetProvider() { (void)fetcher_->Destroy(); }

// First load. On an error the strategy is not touched, so a set that failed to load stays empty
// and the provider remains usable for a later Update.
Task<Status> RuleSetProvider::Initial() {
  auto lines = co_await fetcher_->Initial();
  if (!lines) co_return Fail(lines.error());
  strategy_->OnUpdate(*lines);
  co_return Status{};
}

Task<Status> RuleSetProvider::Update() {
  auto r = co_await fetcher_->Update();
  if (!r) co_return Fail(r.error());
  // The second value is true when the content is unchanged, and then rebuilding the set is
  // skipped. A failed fetch returned above, so the previous rules stay in force.
  if (!r->second) strategy_->OnUpdate(r->first);
  co_return Status{};
}

RulePtr RuleSetProvider::AsRule(std::string) { return nullptr; }

// A snapshot for display. The count is read from the strategy at this moment, and updatedAt is
// null as long as the fetcher has no update time.
boost::json::object RuleSetProvider::MarshalJSON() const {
  boost::json::object o;
  o["behavior"] = behavior_.String();
  o["name"] = name_;
  o["ruleCount"] = strategy_->Count();
  o["type"] = Type().String();
  if (auto at = fetcher_->UpdatedAt()) {
    o["updatedAt"] = core::common::utils::FormatRFC3339Nano(*at);
  } else {
    o["updatedAt"] = nullptr;
  }
  o["vehicleType"] = VehicleType().String();
  return o;
}

RuleSetProviderPtr NewRuleSetProvider(std::string name, cp::RuleType behavior, std::chrono::seconds interval,
                                      cp::VehiclePtr vehicle, RuleParser parse) {
  auto strategy = newStrategy(behavior, std::move(parse));
  // The refresh loop reaches the strategy only while the provider lives.
  std::weak_ptr<ruleStrategy> weak = strategy;
  // The name is copied here because it is moved into the provider below.
  auto fetcher = RuleSetProvider::Fetcher::NewFetcher(name, interval, std::move(vehicle), rulesParse,
                                                      [weak](std::vector<std::string> lines) {
                                                        if (auto s = weak.lock()) s->OnUpdate(lines);
                                                      });
  return std::make_shared<RuleSetProvider>(std::move(name), behavior, std::move(strategy), std::move(fetcher));
}

// Validates in a fixed order: fields, then behaviour, then vehicle. An entry with several mistakes
// reports the first of these. The words are compared exactly, so "DOMAIN" or "HTTP" is refused.
Result<RuleSetProviderPtr> ParseRuleProvider(std::string name, const value::Mapping& mapping, RuleParser parse) {
  auto decoder = core::common::structure::NewDecoder(core::common::structure::ProviderOption());
  ruleProviderSchema schema;
  if (auto st = decoder.Decode(mapping, &schema); !st) return Fail(st.error());
  cp::RuleType behavior;
  if (schema.Behavior == "domain") {
    behavior = cp::RuleType::Domain;
  } else if (schema.Behavior == "ipcidr") {
    behavior = cp::RuleType::IPCIDR;
  } else if (schema.Behavior == "classical") {
    behavior = cp::RuleType::Classical;
  } else {
    return Fail(Errorf("unsupported behavior type: %s", schema.Behavior));
  }
  cp::VehiclePtr vehicle;
  if (schema.Type == "file") {
    auto v = component::resource::NewFileVehicle(schema.Path);
    if (!v) return Fail(v.error());
    vehicle = *v;
  } else if (schema.Type == "http") {
    auto v = component::resource::NewHTTPVehicle(schema.URL, schema.Path);
    if (!v) return Fail(v.error());
    vehicle = *v;
  } else {
    return Fail(Errorf("unsupported vehicle type: %s", schema.Type));
  }
  // A negative interval is raised to 0, so -5 acts like an entry without one.
  return NewRuleSetProvider(std::move(name), behavior, std::chrono::seconds(std::max<int64_t>(schema.Interval, 0)),
                            std::move(vehicle), std::move(parse));
}

Result<std::vector<std::string>> rulesParse(std::span<const uint8_t> content) {
  auto doc = value::FromYamlText(std::string_view(reinterpret_cast<const char*>(content.data()), content.size()));
  if (!doc) return Fail(doc.error());
  std::vector<std::string> lines;
  // An empty document is a valid set with no lines, not an error.
  if (doc->IsNull()) return lines;
  if (!doc->IsMapping()) {
    return Fail(Errorf("yaml: unmarshal errors: cannot unmarshal !!%s into RulePayload", value::KindName(doc->kind())));
  }
  // Both lists are read and their lines appended in this order, so content with one entry under
  // each key gives two lines. A key that is absent or null is skipped.
  for (std::string_view key : {"payload", "rules"}) {
    const value::Value* list = doc->AsMapping().Find(key);
    if (!list || list->IsNull()) continue;
    if (!list->IsSequence()) {
      return Fail(Errorf("yaml: unmarshal errors: cannot unmarshal !!%s into []string", value::KindName(list->kind())));
    }
    for (const auto& item : list->AsSequence()) {
      // One nested list or mapping rejects the whole content, while other scalars are taken as
      // their text.
      if (item.IsSequence() || item.IsMapping()) {
        return Fail(Errorf("yaml: unmarshal errors: cannot unmarshal !!%s into string", value::KindName(item.kind())));
      }
      lines.push_back(item.Text());
    }
  }
  return lines;
}

namespace {

// The map and the lock that guards it. The transparent comparison lets a string view be looked up
// without building a string.
struct registry {
  std::mutex mu;
  std::map<std::string, cp::RuleProviderPtr, std::less<>> providers;
};

// Created on first use, which the language makes thread-safe for a local static.
registry& processRegistry() {
  static registry r;
  return r;
}

}  // namespace

struct RegistryScope::state {
  registry r;
};

namespace {

// The innermost scope of this thread, or null when the thread uses the process registry.
thread_local RegistryScope::state* currentScope = nullptr;

registry& ruleProviderRegistry() { return currentScope ? currentScope->r : processRegistry(); }

}  // namespace

// The enclosing scope is saved before it is overwritten, so scopes can nest.
RegistryScope::RegistryScope() : state_(std::make_unique<state>()), outer_(currentScope) {
  currentScope = state_.get();
}
// Restores the enclosing scope before the members, and with them this scope's registry, are
// destroyed. Scopes must therefore end on the thread that opened them, innermost first.
RegistryScope::~RegistryScope() { currentScope = outer_; }

void RegisterRuleProvider(const std::string& name, cp::RuleProviderPtr p) {
  auto& r = ruleProviderRegistry();
  // Declared before the lock guard, so it is destroyed after the unlock. If this was the last
  // reference to the replaced provider, its destructor stops the refresh loop without the registry
  // being held.
  cp::RuleProviderPtr old;
  std::lock_guard l(r.mu);
  auto& slot = r.providers[name];
  old = std::exchange(slot, std::move(p));
}

// Returns an owning copy, so the provider stays alive for the caller even if another thread drops
// the name right after the unlock.
cp::RuleProviderPtr LookupRuleProvider(std::string_view name) {
  auto& r = ruleProviderRegistry();
  std::lock_guard l(r.mu);
  auto it = r.providers.find(name);
  return it == r.providers.end() ? nullptr : it->second;
}

// Drops the registered providers whose names are not in the set; an empty set clears the registry.
// A provider still held by a rule lives on until that rule goes.
void RetainRuleProviders(const std::set<std::string, std::less<>>& names) {
  auto& r = ruleProviderRegistry();
  std::vector<cp::RuleProviderPtr> dropped;  // released outside the lock
  std::lock_guard l(r.mu);
  for (auto it = r.providers.begin(); it != r.providers.end();) {
    if (names.contains(it->first)) {
      ++it;
      continue;
    }
    dropped.push_back(std::move(it->second));
    it = r.providers.erase(it);
  }
}

// The rule keeps the provider found now. Registering another one under the same name later does
// not change rules already built.
Result<std::shared_ptr<RuleSet>> NewRuleSet(std::string_view name, std::string adapter, bool noResolve) {
  auto p = LookupRuleProvider(name);
  if (!p) return Fail(Errorf("rule set %s not found", name));
  return std::make_shared<RuleSet>(std::string(name), std::move(adapter), std::move(p), noResolve);
}

}  // namespace core::rules::provider
