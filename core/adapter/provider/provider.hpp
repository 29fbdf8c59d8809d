// The proxy provider of a `proxy-providers` entry: a list of proxies read from a local file
// or an HTTP address, kept fresh by the resource fetcher, filtered, health-checked, and (for
// HTTP) with the subscription's traffic figures.
//
//   auto pd = ParseProxyProvider("sub", entry);   // Result<std::shared_ptr<ProxySetProvider>>
//   co_await (*pd)->Initial();                    // first list: version 1
//   // refreshes, checks and figure fetches stop when the last holder lets go of *pd
#pragma once

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/adapter/provider/healthcheck.hpp"
#include "core/adapter/provider/parser.hpp"
#include "core/adapter/provider/subscription_info.hpp"
#include "core/component/resource/fetcher.hpp"
#include "core/constant/provider/interface.hpp"

namespace core::adapter::provider {

using ProxyList = std::vector<ProxyPtr>;

class ProxySetProvider final : public constant::provider::ProxyProvider,
                               public std::enable_shared_from_this<ProxySetProvider> {
 public:
  explicit ProxySetProvider(HealthCheckPtr hc) : healthCheck_(std::move(hc)) {}
  // The last holder let go: the health check's loop and the refresh loop end.
  ~ProxySetProvider() override;

  std::string Name() const override { return fetcher_->Name(); }
  constant::provider::ProviderType Type() const override { return constant::provider::ProviderType::Proxy; }
  constant::provider::VehicleType VehicleType() const override { return fetcher_->VehicleType(); }
  uint32_t Version() const override { return version_.load(std::memory_order_acquire); }
  // The local copy or the vehicle; the list is applied (version 1).
  Task<Status> Initial() override;
  // Refreshes now; a changed content is applied.
  Task<Status> Update() override;
  std::vector<ProxyPtr> Proxies() const override { return *proxies_.load(std::memory_order_acquire); }
  void Touch() override { healthCheck_->touch(); }
  Task<void> HealthCheck() override { return healthCheck_->check(); }
  // {"name", "proxies", "subscriptionInfo", "type", "updatedAt", "vehicleType"}.
  boost::json::object MarshalJSON() const override;

  std::optional<SubscriptionInfo> subscriptionInfo() const { return *subscriptionInfo_.load(); }
  const HealthCheckPtr& healthCheck() const { return healthCheck_; }

 private:
  friend Result<std::shared_ptr<ProxySetProvider>> NewProxySetProvider(std::string, int64_t, std::string_view,
                                                                       std::string_view, std::string_view,
                                                                       constant::provider::VehiclePtr, HealthCheckPtr,
                                                                       ProxyParser);
  // Applies a new list: proxies, health-check list (and a pass when automatic), version, figures.
  void onUpdate(ProxyList proxies);
  void getSubscriptionInfo();

  std::shared_ptr<component::resource::Fetcher<ProxyList>> fetcher_;
  std::atomic<std::shared_ptr<const ProxyList>> proxies_{std::make_shared<const ProxyList>()};
  HealthCheckPtr healthCheck_;
  std::atomic<uint32_t> version_{0};
  std::atomic<std::shared_ptr<const std::optional<SubscriptionInfo>>> subscriptionInfo_{
      std::make_shared<const std::optional<SubscriptionInfo>>()};
};

// interval: refresh period in seconds (0 or less: none). parse builds each proxy (ParseProxy
// when empty). Fails with the filters' errors.
Result<std::shared_ptr<ProxySetProvider>> NewProxySetProvider(std::string name, int64_t interval,
                                                              std::string_view filter, std::string_view excludeFilter,
                                                              std::string_view excludeType,
                                                              constant::provider::VehiclePtr vehicle, HealthCheckPtr hc,
                                                              ProxyParser parse = {});

extern const Error errVehicleType;  // "unsupport vehicle type"

// One `proxy-providers` entry: the decoder's error, "unsupport vehicle type: %s", a path
// outside the home directory, or NewProxySetProvider's errors.
Result<std::shared_ptr<ProxySetProvider>> ParseProxyProvider(std::string name, const common::value::Mapping& mapping,
                                                             ProxyParser parse = {});

}  // namespace core::adapter::provider
