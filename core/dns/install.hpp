// Puts the DNS subsystem's objects into the resolver front's process-wide slots, as one
// application of the DNS settings does: the resolver, the enhancer (taking over the state of
// the one installed before), the local handler chain, the resolver for proxy-server names
// (only when the settings name proxy-server servers) and the DNS server.
//
//   dns::Install(cfg, "127.0.0.1:1053");   // DNS on
//   dns::Install(std::nullopt, "");          // DNS off: resolver, enhancer, chain and server go
#pragma once

#include <optional>
#include <string>

#include "core/dns/resolver.hpp"

namespace core::dns {

void Install(std::optional<ResolverConfig> cfg, const std::string& listen, const Tuning& tuning = {});

}  // namespace core::dns
