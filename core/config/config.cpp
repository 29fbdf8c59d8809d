#include "core/config/config.hpp"

#include <chrono>
#include <filesystem>

#include "core/adapter/parser.hpp"
#include "core/common/format/format.hpp"
#include "core/common/utils/strings.hpp"
#include "core/component/dialer/dialer.hpp"
#include "core/component/geodata/settings.hpp"
#include "core/constant/path.hpp"
#include "core/listener/listener.hpp"
#include "core/log/log.hpp"
#include "core/rules/parser.hpp"

namespace core::config {

namespace {

using common::format::Errorf;

// "tls" and "http" in any letter case name the two sniffers.
std::optional<constant::sniffer::Type> snifferKind(std::string_view name) {
  const std::string upper = common::utils::ToUpperASCII(name);
  for (auto kind : {constant::sniffer::Type::TLS, constant::sniffer::Type::HTTP}) {
    if (constant::sniffer::Type(kind).String() == upper) return kind;
  }
  return std::nullopt;
}

Result<General> parseGeneral(const RawConfig& raw) {
  component::geodata::geodataLoaderName.Store(raw.GeodataLoader == "memc" ? "memconservative" : raw.GeodataLoader);
  if (!raw.ExternalUI.empty()) {
    // A profile may only point inside the home directory.
    auto confined = constant::Path.ResolveConfined(raw.ExternalUI);
    if (!confined) return Fail(Errorf("external-ui: %s", confined.error()));
    const std::string& path = *confined;
    std::error_code ec;
    if (!std::filesystem::exists(path, ec) && !ec) return Fail(Errorf("external-ui: %s not exist", path));
  }
  return GeneralFromRaw(raw);
}

}  // namespace

Result<config::Sniffer> parseSniffer(const RawSniffer& raw) {
  config::Sniffer s;
  s.Enable = raw.Enable;
  s.ForceDnsMapping = raw.ForceDnsMapping;
  s.ParsePureIp = raw.ParsePureIp;
  if (!raw.Sniff.empty()) {
    for (const auto& [name, entry] : raw.Sniff) {
      auto ports = parsePortRange(entry.Ports);
      if (!ports) return Fail(ports.error());
      auto kind = snifferKind(name);
      if (!kind) return Fail(Errorf("not find the sniffer[%s]", name));
      s.Sniffers[*kind] = {entry.OverrideDest.value_or(raw.OverrideDest), std::move(*ports)};
    }
  } else {
    log::Warnln("Deprecated: Use Sniff instead");
    auto ports = parsePortRange(raw.Ports);
    if (!ports) return Fail(ports.error());
    for (const auto& name : raw.Sniffing) {
      auto kind = snifferKind(name);
      if (!kind) return Fail(Errorf("not find the sniffer[%s]", name));
      s.Sniffers[*kind] = {raw.OverrideDest, *ports};
    }
  }
  component::sniffer::DomainSet force;
  for (const auto& d : raw.ForceDomain) {
    if (auto st = force.Insert(d, {}); !st)
      return Fail(Errorf("error domian[%s] in force-domain, error:%v", d, st.error()));
  }
  force.Optimize();
  s.ForceDomain = std::make_shared<const component::sniffer::DomainSet>(std::move(force));
  component::sniffer::DomainSet skip;
  for (const auto& d : raw.SkipDomain) {
    if (auto st = skip.Insert(d, {}); !st)
      return Fail(Errorf("error domain[%s] in skip-domain, error:%v", d, st.error()));
  }
  skip.Optimize();
  s.SkipDomain = std::make_shared<const component::sniffer::DomainSet>(std::move(skip));
  return s;
}

Result<std::unique_ptr<Config>> ParseRawConfig(const RawConfig& raw) {
  // Nothing of the document reaches the process before the whole of it has parsed.
  rules::provider::RegistryScope registry;
  log::Infoln("Start initial configuration in progress");
  const auto start = std::chrono::steady_clock::now();
  auto cfg = std::make_unique<Config>();
  cfg->IPTables = raw.IPTables;
  cfg->Experimental = raw.Experimental;
  cfg->Profile = raw.Profile;
  cfg->TLS = raw.TLS;

  auto general = parseGeneral(raw);
  if (!general) return Fail(general.error());
  cfg->General = std::move(*general);

  auto proxies = parseProxies(raw);
  if (!proxies) return Fail(proxies.error());
  cfg->Proxies = std::move(proxies->Proxies);
  cfg->Providers = std::move(proxies->Providers);

  // Named listeners are built by the listener layer once it can parse them.
  log::Infoln("Geodata Loader mode: %s", component::geodata::geodataLoaderName.Load());

  for (const auto& [name, mapping] : raw.RuleProvider) {
    auto rp = rules::provider::ParseRuleProvider(name, mapping, rules::ParseRule);
    if (!rp) return Fail(rp.error());
    rules::provider::RegisterRuleProvider((*rp)->Name(), *rp);
    cfg->RuleProviders[name] = *rp;
  }

  auto subRules = parseSubRules(raw.SubRules, cfg->Proxies);
  if (!subRules) return Fail(subRules.error());
  cfg->SubRules = *subRules;
  auto rules = parseRules(raw.Rule, cfg->Proxies, cfg->SubRules, "rules");
  if (!rules) return Fail(rules.error());
  cfg->Rules = std::move(*rules);

  auto hosts = parseHosts(raw.Hosts);
  if (!hosts) return Fail(hosts.error());
  cfg->Hosts = std::make_shared<const Hosts>(std::move(*hosts));

  auto dns = parseDNS(raw, cfg->Hosts, cfg->Rules);
  if (!dns) return Fail(dns.error());
  cfg->DNS = std::move(*dns);
  parseTun(cfg->General, raw.Tun, cfg->DNS.FakeIPPrefix);
  cfg->General.Inbound.TuicServer = TuicServerFromRaw(raw.TuicServer);
  auto users = parseAuthentication(raw.Authentication);
  if (!users) return Fail(users.error());
  cfg->Users = std::move(*users);

  auto listeners = listener::ParseListeners(raw.Listeners, raw.AllowLan);
  if (!listeners) return Fail(listeners.error());
  cfg->Listeners = std::move(*listeners);

  for (const auto& t : raw.Tunnels) {
    if (!t.Proxy.empty() && !cfg->Proxies.contains(t.Proxy)) return Fail(Errorf("tunnel proxy %s not found", t.Proxy));
  }
  cfg->Tunnels = raw.Tunnels;

  auto sniffer = parseSniffer(raw.Sniffer);
  if (!sniffer) return Fail(sniffer.error());
  cfg->Sniffer = std::move(*sniffer);

  if (auto st = buildFakeIPPool(cfg->DNS); !st) return Fail(st.error());

  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
  log::Infoln("Initial configuration complete, total time: %dms", ms.count());
  publishTrayLists(std::move(proxies->GroupsList), std::move(proxies->ProxiesList));
  if (!raw.GlobalClientFingerprint.empty()) {
    log::Debugln("GlobalClientFingerprint:%s", raw.GlobalClientFingerprint);
    adapter::GlobalClientFingerprint.Store(raw.GlobalClientFingerprint);
  }
  return cfg;
}

Result<std::unique_ptr<Config>> Parse(std::string_view document) {
  auto raw = UnmarshalRawConfig(document);
  if (!raw) return Fail(raw.error());
  return ParseRawConfig(*raw);
}

}  // namespace core::config
