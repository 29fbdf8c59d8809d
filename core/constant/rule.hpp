// One routing rule and the kinds of rules.
//
//   for (const auto& r : rules) {
//     if (auto [ok, adapter] = r->Match(*metadata); ok) return proxies.at(std::string(adapter));
//   }
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "core/common/utils/enumeration.hpp"
#include "core/constant/metadata.hpp"

namespace core::component::geodata::router {
class DomainMatcher;
}  // namespace core::component::geodata::router

namespace core::constant {

struct RuleTypeSpec {
  enum Value : int {
    Domain = 0,
    DomainSuffix = 1,
    DomainKeyword = 2,
    GeoSite = 3,
    GeoIP = 4,
    IPCIDR = 5,
    SrcIPCIDR = 6,
    IPSuffix = 7,
    SrcIPSuffix = 8,
    SrcPort = 9,
    DstPort = 10,
    InPort = 11,
    Process = 12,
    ProcessPath = 13,
    RuleSet = 14,
    Network = 15,
    Uid = 16,
    InType = 17,
    SubRules = 18,
    Match = 19,
    AND = 20,
    OR = 21,
    NOT = 22,
  };
  static std::string_view Text(int v);
  friend std::string_view EnumText(Value v) { return Text(v); }
};
// The kind of a rule: its text is the value's name ("DomainSuffix", "InType"), or "Unknown".
using RuleType = common::utils::Enumeration<RuleTypeSpec>;

// One routing rule; immutable once built, matched from any thread.
class Rule {
 public:
  virtual ~Rule() = default;
  // The adapter or group name written in the rule.
  virtual std::string Adapter() const = 0;
  // Whether metadata matches, and the adapter to use (for rules holding other rules, the inner
  // rule's target). The name lives as long as the rule.
  virtual std::pair<bool, std::string_view> Match(const Metadata& metadata) const = 0;
  // The rule's argument as written.
  virtual std::string Payload() const = 0;
  virtual constant::RuleType RuleType() const = 0;
  // Matching needs the owning process looked up first.
  virtual bool ShouldFindProcess() const = 0;
  // Matching needs the destination address resolved first.
  virtual bool ShouldResolveIP() const = 0;
};
using RulePtr = std::shared_ptr<const Rule>;

// A rule that loaded records (GeoIP, GeoSite); find it with dynamic_cast.
class RuleGroup {
 public:
  virtual ~RuleGroup() = default;
  // The number of records loaded.
  virtual int GetRecodeSize() const = 0;
};

// A GeoSite rule's matcher; find it with dynamic_cast.
class RuleGeoSite {
 public:
  virtual ~RuleGeoSite() = default;
  virtual std::shared_ptr<const component::geodata::router::DomainMatcher> GetDomainMatcher() const = 0;
};

}  // namespace core::constant
