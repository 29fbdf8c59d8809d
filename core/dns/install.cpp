/*
 * Switches the process between DNS on and DNS off by filling or clearing the shared slots, then
 * starts or replaces the server to match.
 */
#include "core/dns/install.hpp"

#include "core/dns/enhancer.hpp"
#include "core/dns/middleware.hpp"
#include "core/dns/server.hpp"

namespace core::dns {

void Install(std::optional<ResolverConfig> cfg, const std::string& listen, const Tuning& tuning) {
  if (!cfg) {
    resolver::DefaultResolver.store(nullptr);
    resolver::DefaultEnhancer.store(nullptr);
    resolver::DefaultLocalServer.store(nullptr);
    ReCreateServer("", nullptr, nullptr);
    return;
  }
  auto r = NewResolver(*cfg, tuning);
  auto proxyServer = NewProxyServerHostResolver(r);
  auto e = NewEnhancer(*cfg, tuning);
  // Runs before the new enhancer is stored, so whoever loads it from the slot finds the old one's
  // state already there.
  if (auto old = std::dynamic_pointer_cast<ResolverEnhancer>(resolver::DefaultEnhancer.load())) e->PatchFrom(*old);
  resolver::DefaultResolver.store(r);
  resolver::DefaultEnhancer.store(e);
  resolver::DefaultLocalServer.store(NewLocalServer(r, e));
  if (proxyServer->HasProxyServer()) resolver::ProxyServerHostResolver.store(proxyServer);
  ReCreateServer(listen, r, e);
}

}  // namespace core::dns
