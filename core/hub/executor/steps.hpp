// The steps of an application that hand the profile to the trust store, the DNS subsystem, the
// providers and the cache file. Called by ApplyConfig under its lock, in its order.
#pragma once

#include <map>
#include <string>

#include "core/config/config.hpp"

namespace core::hub::executor {

// The system roots plus the profile's own certificates; a refused one is logged and skipped.
void updateTrustedCertificates(const config::TLS& tls);

// DNS off: no resolver, enhancer or local handler, and the DNS server stops. DNS on: all of
// them built from the section (AAAA answers only when both ipv6 switches are on), the enhancer
// taking over the state of the one before, and the server listening at the section's address.
void updateDNS(const config::DNS& dns, bool ipv6);

// Loads every provider at once and waits for all of them, each for at most providerLoadLimit:
// one that takes longer is reported and goes on loading behind the application.
void loadProxyProviders(const adapter::outboundgroup::ProviderTable& providers);
void loadRuleProviders(const std::map<std::string, rules::provider::RuleSetProviderPtr, std::less<>>& providers);

// Follows store-selected; with it on, each select group whose name has a stored selection
// starts with that member (a member the group no longer has is ignored).
void updateProfile(const config::Profile& profile, const tunnel::ProxyTable& proxies);

}  // namespace core::hub::executor
