// The tunnel's table of every proxy and group of the applied configuration, by name, with the
// built-in entries "DIRECT", "REJECT", "COMPATIBLE", "PASS" and "GLOBAL", and the table of proxy
// providers beside it. Both are one immutable snapshot: a configuration apply builds a new one
// and swaps it in as a whole, and readers take the current snapshot without any lock.
//
//   tunnel::UpdateProxies(std::move(table), std::move(providers));   // the executor
//   auto t = tunnel::Proxies();                                        // any task, any time
//   if (auto it = t->find("COMPATIBLE"); it != t->end()) use(it->second);
#pragma once

#include <map>
#include <memory>
#include <string>

#include "core/constant/adapters.hpp"
#include "core/constant/provider/interface.hpp"

namespace core::tunnel {

using ProxyTable = constant::ProxyTable;
using ProxyTablePtr = std::shared_ptr<const ProxyTable>;
using ProviderTable = std::map<std::string, constant::provider::ProxyProviderPtr, std::less<>>;
using ProviderTablePtr = std::shared_ptr<const ProviderTable>;

// The current tables; empty (never null) before the first configuration is applied.
ProxyTablePtr Proxies();
ProviderTablePtr Providers();

// Replaces both tables together; readers holding the old snapshot keep it intact.
void UpdateProxies(ProxyTable proxies, ProviderTable providers);
// Replaces the proxies and keeps the providers.
void UpdateProxies(ProxyTable proxies);

}  // namespace core::tunnel
