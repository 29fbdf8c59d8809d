/*
 * Turns one configuration entry into a group adapter. ParseProxyGroup decodes the common options,
 * wraps the group's own proxies in a compatible provider, appends the providers it uses, and then
 * calls the constructor for its type. The provider table is the caller's and gains an entry for a
 * group with its own proxies, so what one call registers affects the name checks of later calls.
 */
#include "core/adapter/outboundgroup/parser.hpp"

#include "core/adapter/outboundgroup/loadbalance.hpp"
#include "core/adapter/outboundgroup/option.hpp"
#include "core/adapter/outboundgroup/relay.hpp"
#include "core/adapter/outboundgroup/selector.hpp"
#include "core/adapter/outboundgroup/urltest.hpp"
#include "core/adapter/provider/compatible.hpp"
#include "core/common/format/format.hpp"
#include "core/common/structure/structure.hpp"

namespace core::adapter::outboundgroup {

const Error errFormat = Error::Sentinel("format error");
const Error errMissProxy = Error::Sentinel("`use` or `proxies` missing");
const Error errDuplicateProvider = Error::Sentinel("duplicate provider name");
const Error errType = Error::Sentinel("unsupport type");

namespace {

// The tolerance is taken only from an integer; its low 16 bits count.
std::vector<urlTestOption> parseURLTestOption(const common::value::Mapping& config) {
  const auto* v = config.Find("tolerance");
  if (!v) return {};
  // The cast wraps: 65586 becomes 50 and -1 becomes 65535. A value that is not an integer, even
  // the text "50", gives no option.
  if (v->IsInt()) return {urlTestWithTolerance(static_cast<uint16_t>(v->AsInt()))};
  if (v->IsUint()) return {urlTestWithTolerance(static_cast<uint16_t>(v->AsUint()))};
  return {};
}

// Read from the raw mapping because GroupCommonOption has no such field. A missing or non-string
// value means the default, while an unknown name passes through and fails in NewLoadBalance.
std::string parseStrategy(const common::value::Mapping& config) {
  const auto* v = config.Find("strategy");
  if (v && v->IsString()) return v->AsString();
  return "consistent-hashing";
}

template <class G>
Result<constant::ProxyAdapterPtr> built(Result<std::shared_ptr<G>> g) {
  if (!g) return Fail(g.error());
  return constant::ProxyAdapterPtr(std::move(*g));
}

}  // namespace

Result<std::vector<constant::ProxyPtr>> getProxies(const constant::ProxyTable& mapping,
                                                   const std::vector<std::string>& list) {
  std::vector<constant::ProxyPtr> ps;
  ps.reserve(list.size());
  for (const auto& name : list) {
    auto it = mapping.find(name);
    if (it == mapping.end()) return Fail(Errorf("'%s' not found", name));
    ps.push_back(it->second);
  }
  return ps;
}

Result<std::vector<constant::provider::ProxyProviderPtr>> getProviders(const ProviderTable& mapping,
                                                                       const std::vector<std::string>& list) {
  std::vector<constant::provider::ProxyProviderPtr> ps;
  ps.reserve(list.size());
  for (const auto& name : list) {
    auto it = mapping.find(name);
    if (it == mapping.end()) return Fail(Errorf("'%s' not found", name));
    // Groups register their own lists in this same table as compatible providers, so the vehicle
    // type is what tells such a list from a provider that may be used.
    if (it->second->VehicleType() == constant::provider::VehicleType::Compatible) {
      return Fail(Errorf("proxy group %s can't contains in `use`", name));
    }
    ps.push_back(it->second);
  }
  return ps;
}

Result<constant::ProxyAdapterPtr> ParseProxyGroup(const common::value::Mapping& config,
                                                  const constant::ProxyTable& proxyMap, ProviderTable& providersMap) {
  auto decoder = common::structure::NewDecoder(common::structure::GroupOption());
  GroupCommonOption option;  // Lazy is preset to true
  // A decoding failure, an empty type and an empty name give the same error; the decoder's own
  // error is not passed on.
  if (!decoder.Decode(config, &option) || option.Type.empty() || option.Name.empty()) return Fail(errFormat);
  const std::string& groupName = option.Name;

  if (option.Proxies.empty() && option.Use.empty()) return Fail(errMissProxy);

  std::vector<constant::provider::ProxyProviderPtr> providers;
  if (!option.Proxies.empty()) {
    auto ps = getProxies(proxyMap, option.Proxies);
    if (!ps) return Fail(ps.error());
    // Reached only with own proxies: a group that has just `use` registers nothing and is not
    // tested for a clash.
    if (providersMap.contains(groupName)) return Fail(errDuplicateProvider);

    provider::HealthCheckPtr hc;
    if (option.Type == "select" || option.Type == "relay") {
      // These two kinds get no test URL or interval here, even if the entry sets them.
      hc = provider::NewHealthCheck(*ps, "", 0, true);
    } else {
      // The defaults are written into option itself, so the group constructor below receives them
      // too.
      if (option.URL.empty()) option.URL = std::string(defaultTestURL);
      if (option.Interval == 0) option.Interval = defaultTestInterval;
      hc = provider::NewHealthCheck(*ps, option.URL, option.Interval, option.Lazy);
    }
    // The health check has to be made before this call, which moves the list away.
    auto pd = provider::NewCompatibleProvider(groupName, std::move(*ps), std::move(hc));
    if (!pd) return Fail(pd.error());
    providers.push_back(*pd);
    // Registered before `use` is resolved, so a group with own proxies that also names itself
    // there fails as a group's list, not as an unknown name.
    providersMap[groupName] = *pd;
  }

  if (!option.Use.empty()) {
    auto list = getProviders(providersMap, option.Use);
    if (!list) return Fail(list.error());
    providers.insert(providers.end(), list->begin(), list->end());
  } else {
    // Without providers of its own choice a group lists exactly what it names.
    option.Filter.clear();
  }

  const std::string& type = option.Type;
  if (type == "url-test") return built(NewURLTest(option, std::move(providers), parseURLTestOption(config)));
  if (type == "select") return built(NewSelector(option, std::move(providers)));
  if (type == "fallback") return built(NewFallback(option, std::move(providers)));
  if (type == "load-balance") return built(NewLoadBalance(option, std::move(providers), parseStrategy(config)));
  if (type == "relay") return built(NewRelay(option, std::move(providers)));
  // The type is judged last, so the errors above take precedence. Matching is exact: "Select"
  // gives "unsupport type: Select".
  return Fail(Errorf("%w: %s", errType, type));
}

}  // namespace core::adapter::outboundgroup
