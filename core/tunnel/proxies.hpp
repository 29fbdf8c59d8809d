// The tunnel's table of every proxy and group of the applied configuration, by name, with the
// built-in entries "DIRECT", "REJECT", "COMPATIBLE", "PASS" and "GLOBAL". The table is an
// immutable snapshot: a configuration apply builds a new one and swaps it in as a whole, and
// readers take the current snapshot without any lock.
//
//   tunnel::UpdateProxies(std::move(table));            // the executor, under its lock
//   auto t = tunnel::Proxies();                          // any task, any time
//   if (auto it = t->find("COMPATIBLE"); it != t->end()) use(it->second);
#pragma once

#include <map>
#include <memory>
#include <string>

#include "core/constant/adapters.hpp"

namespace core::tunnel {

using ProxyTable = std::map<std::string, constant::ProxyPtr, std::less<>>;
using ProxyTablePtr = std::shared_ptr<const ProxyTable>;

// The current table; empty (never null) before the first configuration is applied.
ProxyTablePtr Proxies();

// Replaces the table as a whole; readers holding the old snapshot keep it intact.
void UpdateProxies(ProxyTable proxies);

}  // namespace core::tunnel
