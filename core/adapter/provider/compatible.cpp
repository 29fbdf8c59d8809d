/*
 * Builds a provider over a list that stays fixed, ties the periodic health check to the provider's
 * lifetime and renders both provider and proxies as JSON. The factory refuses an empty list before
 * it starts anything, so a failed call leaves no loop behind.
 */
#include "core/adapter/provider/compatible.hpp"

#include <boost/json/array.hpp>

#include "core/common/task/runtime.hpp"

namespace core::adapter::provider {

CompatibleProvider::CompatibleProvider(std::string name, std::vector<ProxyPtr> proxies, HealthCheckPtr hc)
    : name_(std::move(name)), healthCheck_(std::move(hc)), proxies_(std::move(proxies)) {}

// Dropping the pointer would not be enough: the running loop holds its own reference to the check
// and ends only when it is closed.
CompatibleProvider::~CompatibleProvider() { healthCheck_->close(); }

Result<std::shared_ptr<CompatibleProvider>> NewCompatibleProvider(std::string name, std::vector<ProxyPtr> proxies,
                                                                  HealthCheckPtr hc) {
  if (proxies.empty()) return Fail(Error("provider need one proxy at least"));
  // Must come before the return, which moves hc away.
  if (hc->Auto()) common::task::Spawn(hc->process(), "health check");
  return std::make_shared<CompatibleProvider>(std::move(name), std::move(proxies), std::move(hc));
}

boost::json::array proxiesJSON(const std::vector<ProxyPtr>& proxies) {
  boost::json::array out;
  for (const auto& p : proxies) out.emplace_back(p->MarshalJSON());
  return out;
}

boost::json::object CompatibleProvider::MarshalJSON() const {
  boost::json::object o;
  o["name"] = name_;
  o["proxies"] = proxiesJSON(proxies_);
  o["type"] = ProviderType(ProviderType::Proxy).String();
  o["vehicleType"] = constant::provider::VehicleType(constant::provider::VehicleType::Compatible).String();
  return o;
}

}  // namespace core::adapter::provider
