#include "core/tunnel/proxies.hpp"

#include <atomic>

#include "core/adapter/outboundgroup/groupbase.hpp"

namespace core::tunnel {

namespace {

struct tables {
  ProxyTable proxies;
  ProviderTable providers;
};

std::atomic<std::shared_ptr<const tables>>& current() {
  static std::atomic<std::shared_ptr<const tables>> t{std::make_shared<const tables>()};
  return t;
}

}  // namespace

ProxyTablePtr Proxies() {
  auto t = current().load(std::memory_order_acquire);
  return ProxyTablePtr(t, &t->proxies);
}

ProviderTablePtr Providers() {
  auto t = current().load(std::memory_order_acquire);
  return ProviderTablePtr(t, &t->providers);
}

void UpdateProxies(ProxyTable proxies, ProviderTable providers) {
  // A group with no member to offer stands for this table's "COMPATIBLE".
  auto compatible = proxies.find("COMPATIBLE");
  adapter::outboundgroup::SetCompatible(compatible != proxies.end() ? compatible->second : nullptr);
  current().store(std::make_shared<const tables>(tables{std::move(proxies), std::move(providers)}),
                  std::memory_order_release);
}

void UpdateProxies(ProxyTable proxies) {
  // Only the executor updates, one application at a time, so the providers read here stay.
  UpdateProxies(std::move(proxies), *Providers());
}

}  // namespace core::tunnel
