#include "core/tunnel/proxies.hpp"

#include <atomic>

namespace core::tunnel {

namespace {
std::atomic<ProxyTablePtr>& table() {
  static std::atomic<ProxyTablePtr> t{std::make_shared<const ProxyTable>()};
  return t;
}
}  // namespace

ProxyTablePtr Proxies() { return table().load(std::memory_order_acquire); }

void UpdateProxies(ProxyTable proxies) {
  table().store(std::make_shared<const ProxyTable>(std::move(proxies)), std::memory_order_release);
}

}  // namespace core::tunnel
