// Providers: where proxy lists and rule sets come from.
//
//   if (auto st = co_await p->Initial(); !st) return st;   // first load, then refreshes
//   for (const auto& proxy : p->Proxies()) ...
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/common/errors/errors.hpp"
#include "core/common/task/runtime.hpp"
#include "core/common/utils/enumeration.hpp"
#include "core/constant/adapters.hpp"
#include "core/constant/metadata.hpp"
#include "core/constant/rule.hpp"

namespace core::constant::provider {

using common::task::Task;

struct ProviderTypeSpec {
  enum Value : int { Proxy = 0, Rule = 1 };
  static std::string_view Text(int v);
  friend std::string_view EnumText(Value v) { return Text(v); }
};
// "Proxy", "Rule"; anything else prints "Unknown".
using ProviderType = common::utils::Enumeration<ProviderTypeSpec>;

struct VehicleTypeSpec {
  enum Value : int { File = 0, HTTP = 1, Compatible = 2 };
  static std::string_view Text(int v);
  friend std::string_view EnumText(Value v) { return Text(v); }
};
// "File", "HTTP", "Compatible"; anything else prints "Unknown".
using VehicleType = common::utils::Enumeration<VehicleTypeSpec>;

struct RuleTypeSpec {
  enum Value : int { Domain = 0, IPCIDR = 1, Classical = 2 };
  static std::string_view Text(int v);
  friend std::string_view EnumText(Value v) { return Text(v); }
};
// The behaviour of a rule set: "Domain", "IPCIDR", "Classical"; anything else prints "Unknown".
using RuleType = common::utils::Enumeration<RuleTypeSpec>;

// Where a provider's content comes from.
class Vehicle {
 public:
  virtual ~Vehicle() = default;
  // The local file path.
  virtual std::string Path() const = 0;
  // The current content.
  virtual Task<Result<std::vector<uint8_t>>> Read() = 0;
  virtual provider::VehicleType Type() const = 0;
};
using VehiclePtr = std::shared_ptr<Vehicle>;

class Provider {
 public:
  virtual ~Provider() = default;
  // Loads the content the first time and starts refreshing.
  virtual Task<Status> Initial() = 0;
  virtual std::string Name() const = 0;
  virtual ProviderType Type() const = 0;
  // Refreshes now.
  virtual Task<Status> Update() = 0;
  virtual provider::VehicleType VehicleType() const = 0;
};

class ProxyProvider : public Provider {
 public:
  // Tests every proxy now.
  virtual Task<void> HealthCheck() = 0;
  virtual std::vector<ProxyPtr> Proxies() const = 0;
  // Marks the provider as used.
  virtual void Touch() = 0;
  // Grows whenever the proxy list changes, so that groups can cache their filtered lists.
  virtual uint32_t Version() const = 0;
  // The REST form: "name", "proxies", "type", "vehicleType" and the kind's own keys.
  virtual boost::json::object MarshalJSON() const = 0;
};
using ProxyProviderPtr = std::shared_ptr<ProxyProvider>;

// A rule set.
class RuleProvider : public Provider {
 public:
  // A rule that matches through this set and targets adapter.
  virtual RulePtr AsRule(std::string adapter) = 0;
  virtual RuleType Behavior() const = 0;
  virtual bool Match(const Metadata& metadata) const = 0;
  virtual bool ShouldFindProcess() const = 0;
  virtual bool ShouldResolveIP() const = 0;
};
using RuleProviderPtr = std::shared_ptr<RuleProvider>;

}  // namespace core::constant::provider
