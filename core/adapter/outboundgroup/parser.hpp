// Builds one group of the configuration's `proxy-groups` list, and turns the group's own
// `proxies` into a compatible provider named after the group (registered in the provider
// table, with a health check for the kinds that choose by delay or aliveness).
//
//   auto g = ParseProxyGroup(entry, proxies, providers);   // Result<ProxyAdapterPtr>
//   proxies[name] = adapter::NewProxy(*g);
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "core/common/value/value.hpp"
#include "core/constant/adapters.hpp"
#include "core/constant/provider/interface.hpp"

namespace core::adapter::outboundgroup {

using ProviderTable = std::map<std::string, constant::provider::ProxyProviderPtr, std::less<>>;

// The test URL of a group with its own proxies that names none.
inline constexpr std::string_view defaultTestURL = "https://www.gstatic.com/generate_204";
// The check interval, in seconds, of such a group that names none.
inline constexpr int64_t defaultTestInterval = 300;

extern const Error errFormat;             // "format error"
extern const Error errMissProxy;          // "`use` or `proxies` missing"
extern const Error errDuplicateProvider;  // "duplicate provider name"
extern const Error errType;               // "unsupport type"

// The checks, in order: "format error"; "`use` or `proxies` missing"; "'%s' not found" for a
// name under `proxies`; "duplicate provider name"; "'%s' not found" and "proxy group %s can't
// contains in `use`" for names under `use`; the load-balance strategy's error; "unsupport
// type: %s".
Result<constant::ProxyAdapterPtr> ParseProxyGroup(const common::value::Mapping& config,
                                                  const constant::ProxyTable& proxyMap, ProviderTable& providersMap);

// The proxies named, in order; "'%s' not found" with the first missing name.
Result<std::vector<constant::ProxyPtr>> getProxies(const constant::ProxyTable& mapping,
                                                   const std::vector<std::string>& list);
// The providers named, in order; "'%s' not found", or "proxy group %s can't contains in
// `use`" for another group's own list.
Result<std::vector<constant::provider::ProxyProviderPtr>> getProviders(const ProviderTable& mapping,
                                                                       const std::vector<std::string>& list);

}  // namespace core::adapter::outboundgroup
