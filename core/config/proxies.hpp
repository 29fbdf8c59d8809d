// The proxies section: the built-in adapters, the document's proxies and groups (groups built
// after every group they list), the proxy providers, and the GLOBAL select group over all.
//
//   auto built = parseProxies(raw);   // Result<ProxiesSection>: proxies and providers tables
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/adapter/outboundgroup/parser.hpp"
#include "core/common/value/value.hpp"
#include "core/config/raw.hpp"
#include "core/tunnel/proxies.hpp"

namespace core::config {

struct ProxiesSection {
  tunnel::ProxyTable Proxies;
  adapter::outboundgroup::ProviderTable Providers;
  // The raw mappings for the tray, in document order; published only with the whole document.
  std::vector<value::Mapping> GroupsList;
  std::vector<value::Mapping> ProxiesList;
};

// Called by the tray with the raw group and proxy mappings of the latest document.
using ProxyGroupsHookFn = std::function<void(std::vector<value::Mapping> groups, std::vector<value::Mapping> proxies)>;
void SetProxyGroupsHook(ProxyGroupsHookFn hook);

// The raw mappings of the last document that parsed, in document order.
std::vector<value::Mapping> GroupsList();
std::vector<value::Mapping> ProxiesList();
// Replaces both lists and hands them to the hook, when one is set, on a thread of its own.
void publishTrayLists(std::vector<value::Mapping> groups, std::vector<value::Mapping> proxies);

Result<ProxiesSection> parseProxies(const RawConfig& raw);

// Groups in groups, counting a group of proxies alone as 1: deeper profiles are refused.
inline constexpr int kMaxGroupNesting = 64;

// The group mappings ordered so that each comes after every group it lists under `proxies`;
// a loop fails naming the groups in it, nesting deeper than kMaxGroupNesting naming the first
// group past it.
Result<std::vector<value::Mapping>> proxyGroupsDagSort(const std::vector<value::Mapping>& groups);

}  // namespace core::config
