// GEOSITE (a GeoSite domain list) and GEOIP (a country's addresses, or "LAN").
#pragma once

#include "core/component/geodata/geodata.hpp"
#include "core/rules/common/base.hpp"

namespace core::rules::common {

namespace geodata = component::geodata;

// A named domain list with its target; besides matching, it hands out the matcher and the record
// count taken at load time.
class GEOSITE final : public Base, public constant::RuleGroup, public constant::RuleGeoSite {
 public:
  GEOSITE(std::string country, std::string adapter, geodata::router::DomainMatcherPtr m, int count)
      : country_(std::move(country)), adapter_(std::move(adapter)), matcher_(std::move(m)), recodeSize_(count) {}
  std::string Adapter() const override { return adapter_; }
  std::pair<bool, std::string_view> Match(const Metadata& m) const override;
  std::string Payload() const override { return country_; }
  constant::RuleType RuleType() const override { return constant::RuleType::GeoSite; }
  int GetRecodeSize() const override { return recodeSize_; }
  // Shares ownership, so the matcher can outlive the rule.
  std::shared_ptr<const geodata::router::DomainMatcher> GetDomainMatcher() const override { return matcher_; }

 private:
  std::string country_;
  std::string adapter_;
  geodata::router::DomainMatcherPtr matcher_;
  int recodeSize_;
};

// Answers for the destination address. How the address is looked up is chosen at match time, from
// the country name and the geodata mode.
class GEOIP final : public Base, public constant::RuleGroup {
 public:
  GEOIP(std::string country, std::string adapter, bool noResolve, geodata::router::GeoIPMatcherPtr m, int count)
      : country_(std::move(country)),
        adapter_(std::move(adapter)),
        noResolveIP_(noResolve),
        geoIPMatcher_(std::move(m)),
        recodeSize_(count) {}
  std::string Adapter() const override { return adapter_; }
  std::pair<bool, std::string_view> Match(const Metadata& m) const override;
  std::string Payload() const override { return country_; }
  constant::RuleType RuleType() const override { return constant::RuleType::GeoIP; }
  // Without a destination address Match answers no, so with noResolve set a host-only connection
  // can match just when DstIP was filled in by other means.
  bool ShouldResolveIP() const override { return !noResolveIP_; }
  int GetRecodeSize() const override { return recodeSize_; }

 private:
  std::string country_;
  std::string adapter_;
  bool noResolveIP_;
  // Null for "LAN" and for rules built with the geodata mode off; Match tests it before use.
  geodata::router::GeoIPMatcherPtr geoIPMatcher_;
  // 0 when no matcher was loaded.
  int recodeSize_;
};

Result<std::shared_ptr<GEOSITE>> NewGEOSITE(std::string_view country, std::string adapter);
// Fails when the GeoIP data cannot be initialised, even for "LAN", or when the country's matcher
// cannot be loaded.
Result<std::shared_ptr<GEOIP>> NewGEOIP(std::string_view country, std::string adapter, bool noResolveIP);

// Private, unspecified, loopback, multicast or link-local unicast.
bool IsLAN(const kit::net::IP& ip);

}  // namespace core::rules::common
