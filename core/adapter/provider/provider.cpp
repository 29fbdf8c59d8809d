/*
 * Builds a proxy provider from its configuration entry and applies the lists that its fetcher
 * delivers. ParseProxyProvider picks the vehicle and health check, and NewProxySetProvider
 * connects them to a fetcher that parses bytes into proxies. Initial, Update and the fetcher's own
 * refreshes all end in onUpdate, which publishes the list and then raises the version. Background
 * work holds the provider weakly, so its destructor can run and stop the loops.
 */
#include "core/adapter/provider/provider.hpp"

#include <boost/json/value.hpp>

#include "core/adapter/provider/compatible.hpp"
#include "core/common/format/format.hpp"
#include "core/common/task/runtime.hpp"
#include "core/common/utils/rfc3339.hpp"
#include "core/component/resource/vehicle.hpp"

namespace core::adapter::provider {

const Error errVehicleType = Error::Sentinel("unsupport vehicle type");

// fetcher_ is assigned after construction, so it can still be null here if creation was cut short.
// A destructor has no way to report Destroy's result, hence the discard.
ProxySetProvider::~ProxySetProvider() {
  healthCheck_->close();
  if (fetcher_) (void)fetcher_->Destroy();
}

Result<std::shared_ptr<ProxySetProvider>> NewProxySetProvider(std::string name, int64_t interval,
                                                              std::string_view filter, std::string_view excludeFilter,
                                                              std::string_view excludeType,
                                                              constant::provider::VehiclePtr vehicle, HealthCheckPtr hc,
                                                              ProxyParser parse) {
  // Comes first so that a bad expression returns before a health-check loop has been spawned.
  auto filters = compileFilters(filter, excludeFilter, excludeType);
  if (!filters) return Fail(filters.error());
  // Must precede the move of hc into the provider on the next line, which leaves this pointer
  // empty.
  if (hc->Auto()) common::task::Spawn(hc->process(), "provider health check");
  auto pd = std::make_shared<ProxySetProvider>(std::move(hc));
  auto parser = proxiesParseAndFilter(std::move(*filters), std::move(parse));
  // The provider owns the fetcher and the fetcher keeps this callback. A shared pointer in it
  // would close a cycle, and the destructor that ends the loops would never run.
  std::weak_ptr<ProxySetProvider> weak = pd;
  // A negative interval is clamped to 0, so -5 behaves like no interval.
  pd->fetcher_ = component::resource::Fetcher<ProxyList>::NewFetcher(
      std::move(name), std::chrono::seconds(interval > 0 ? interval : 0), std::move(vehicle),
      [parser](std::span<const uint8_t> bytes) {
        return parser(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
      },
      // The refresh loop holds the provider only while it applies a list.
      [weak](ProxyList list) {
        if (auto p = weak.lock()) p->onUpdate(std::move(list));
      });
  // Needs both fetcher_ and an owning shared_ptr, since it calls weak_from_this; it couldn't run
  // in the constructor.
  pd->getSubscriptionInfo();
  return pd;
}

void ProxySetProvider::onUpdate(ProxyList proxies) {
  // Takes the list before the move below empties it, and before the spawned check, which has to
  // see the new members.
  healthCheck_->setProxy(proxies);
  // The list is in place before the version rises, so a group that sees the new version
  // reads the new list.
  proxies_.store(std::make_shared<const ProxyList>(std::move(proxies)), std::memory_order_release);
  if (healthCheck_->Auto()) {
    // The health check is passed as a parameter, not captured: a coroutine copies its parameters
    // into its frame, whereas captures would die with this temporary lambda at the end of the
    // statement.
    common::task::Spawn([](HealthCheckPtr hc) -> Task<void> { (void)co_await hc->lazyCheck(); }(healthCheck_),
                        "provider health check");
  }
  version_.fetch_add(1, std::memory_order_acq_rel);
  getSubscriptionInfo();
}

void ProxySetProvider::getSubscriptionInfo() {
  // Traffic figures exist for HTTP vehicles alone; for a file the cast gives null and the stored
  // value stays empty.
  auto* http = dynamic_cast<component::resource::HTTPVehicle*>(fetcher_->Vehicle().get());
  if (!http) return;
  std::weak_ptr<ProxySetProvider> weak = weak_from_this();
  common::task::Spawn(fetchSubscriptionInfo(http->Url(),
                                            [weak](std::optional<SubscriptionInfo> info) {
                                              if (auto p = weak.lock()) {
                                                p->subscriptionInfo_.store(
                                                    std::make_shared<const std::optional<SubscriptionInfo>>(info));
                                              }
                                            }),
                      "subscription info");
}

Task<Status> ProxySetProvider::Initial() {
  // Keeps the provider alive across the suspension, even if the caller drops its pointer while the
  // fetch is running.
  auto self = shared_from_this();
  auto list = co_await fetcher_->Initial();
  if (!list) co_return Fail(list.error());
  onUpdate(std::move(*list));
  co_return Status{};
}

Task<Status> ProxySetProvider::Update() {
  auto self = shared_from_this();
  auto r = co_await fetcher_->Update();
  if (!r) co_return Fail(r.error());
  // The second member is true when the content is unchanged. The list and version then stay as
  // they are, so groups don't rebuild for nothing.
  if (!r->second) onUpdate(std::move(r->first));
  co_return Status{};
}

// Figures or an update time that aren't known yet are written as null, so the set of keys is
// constant.
boost::json::object ProxySetProvider::MarshalJSON() const {
  boost::json::object o;
  o["name"] = Name();
  o["proxies"] = proxiesJSON(Proxies());
  if (auto info = subscriptionInfo()) {
    o["subscriptionInfo"] = info->MarshalJSON();
  } else {
    o["subscriptionInfo"] = nullptr;
  }
  o["type"] = Type().String();
  if (auto at = fetcher_->UpdatedAt()) {
    o["updatedAt"] = common::utils::FormatRFC3339Nano(*at);
  } else {
    o["updatedAt"] = nullptr;
  }
  o["vehicleType"] = VehicleType().String();
  return o;
}

Result<std::shared_ptr<ProxySetProvider>> ParseProxyProvider(std::string name, const common::value::Mapping& mapping,
                                                             ProxyParser parse) {
  auto schema = decodeProviderSchema(mapping);
  if (!schema) return Fail(schema.error());
  const auto& hcs = schema->HealthCheck;
  // Starts with no proxies; onUpdate supplies them. Without `enable` the interval becomes 0, so
  // {interval: 600} alone starts no periodic check.
  auto hc = NewHealthCheck({}, hcs.URL, hcs.Enable ? hcs.Interval : 0, hcs.Lazy);
  constant::provider::VehiclePtr vehicle;
  if (schema->Type == "file") {
    auto v = component::resource::NewFileVehicle(schema->Path);
    if (!v) return Fail(v.error());
    vehicle = std::move(*v);
  } else if (schema->Type == "http") {
    auto v = component::resource::NewHTTPVehicle(schema->URL, schema->Path);
    if (!v) return Fail(v.error());
    vehicle = std::move(*v);
  } else {
    return Fail(Errorf("%w: %s", errVehicleType, schema->Type));
  }
  return NewProxySetProvider(std::move(name), schema->Interval, schema->Filter, schema->ExcludeFilter,
                             schema->ExcludeType, std::move(vehicle), std::move(hc), std::move(parse));
}

}  // namespace core::adapter::provider
