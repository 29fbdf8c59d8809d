// A proxy provider over a fixed list: a group's own `proxies`, or "default" over every proxy
// for the built-in GLOBAL group. Groups use its list unfiltered (vehicle type Compatible).
//
//   auto pd = NewCompatibleProvider("auto", proxies, NewHealthCheck(proxies, url, 300, true));
//   // the periodic check runs until the last holder lets go of *pd
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "core/adapter/provider/healthcheck.hpp"
#include "core/constant/provider/interface.hpp"

namespace core::adapter::provider {

using constant::provider::ProviderType;

class CompatibleProvider final : public constant::provider::ProxyProvider {
 public:
  CompatibleProvider(std::string name, std::vector<ProxyPtr> proxies, HealthCheckPtr hc);
  // The last holder let go: the health check's loop ends.
  ~CompatibleProvider() override;

  std::string Name() const override { return name_; }
  ProviderType Type() const override { return ProviderType::Proxy; }
  constant::provider::VehicleType VehicleType() const override { return constant::provider::VehicleType::Compatible; }
  uint32_t Version() const override { return 0; }
  Task<Status> Initial() override { co_return Status{}; }
  Task<Status> Update() override { co_return Status{}; }
  std::vector<ProxyPtr> Proxies() const override { return proxies_; }
  void Touch() override { healthCheck_->touch(); }
  Task<void> HealthCheck() override { return healthCheck_->check(); }
  // {"name", "proxies", "type": "Proxy", "vehicleType": "Compatible"}.
  boost::json::object MarshalJSON() const override;

  const HealthCheckPtr& healthCheck() const { return healthCheck_; }

 private:
  std::string name_;
  HealthCheckPtr healthCheck_;
  std::vector<ProxyPtr> proxies_;
};

// Fails with "provider need one proxy at least" for an empty list. Starts the periodic
// check when the health check has an interval.
Result<std::shared_ptr<CompatibleProvider>> NewCompatibleProvider(std::string name, std::vector<ProxyPtr> proxies,
                                                                  HealthCheckPtr hc);

// The proxies in their JSON forms, in list order.
boost::json::array proxiesJSON(const std::vector<ProxyPtr>& proxies);

}  // namespace core::adapter::provider
