#include <mutex>
#include <set>

#include "core/adapter/adapter.hpp"
#include "core/adapter/inbound/inbound.hpp"
#include "core/adapter/parser.hpp"
#include "core/component/auth/auth.hpp"
#include "core/component/dialer/dialer.hpp"
#include "core/component/dialer/options.hpp"
#include "core/component/geodata/settings.hpp"
#include "core/component/iface/iface.hpp"
#include "core/component/resolver/resolver.hpp"
#include "core/component/sniffer/dispatcher.hpp"
#include "core/hub/executor/executor.hpp"
#include "core/hub/executor/steps.hpp"
#include "core/listener/auth.hpp"
#include "core/listener/config/fields.hpp"
#include "core/listener/inner/tcp.hpp"
#include "core/listener/listener.hpp"
#include "core/log/log.hpp"
#include "core/component/profile/cachefile/cachefile.hpp"
#include "core/rules/provider/provider.hpp"
#include "core/tunnel/proxies.hpp"
#include "core/tunnel/statistic/manager.hpp"
#include "core/tunnel/tunnel.hpp"

namespace core::hub::executor {

namespace {

// One application at a time, from start to end.
std::mutex executorMux;

// What the last application set that the running core cannot report by itself.
struct Applied {
  config::General general;
};
std::atomic<std::shared_ptr<const Applied>> lastApplied{std::make_shared<const Applied>()};

void updateUsers(const std::vector<component::auth::AuthUser>& users) {
  auto authenticator = component::auth::NewAuthenticator(users);
  const bool any = authenticator != nullptr;
  listener::SetAuthenticator(std::move(authenticator));
  if (any) log::Infoln("Authentication of local server updated");
}

void updateRules(const config::Config& cfg) {
  tunnel::RuleProviderTable providers;
  std::set<std::string, std::less<>> names;
  for (const auto& [name, p] : cfg.RuleProviders) {
    providers[name] = p;
    // The parse kept them to itself; from now on they are the process's.
    rules::provider::RegisterRuleProvider(p->Name(), p);
    names.insert(p->Name());
  }
  rules::provider::RetainRuleProviders(names);
  tunnel::UpdateRules(cfg.Rules, cfg.SubRules, std::move(providers));
}

void updateSniffer(const config::Sniffer& s) {
  if (s.Enable) {
    auto dispatcher = component::sniffer::NewSnifferDispatcher(s.Sniffers, s.ForceDomain, s.SkipDomain,
                                                               s.ForceDnsMapping, s.ParsePureIp);
    if (!dispatcher) {
      log::Warnln("initial sniffer failed, err:%v", dispatcher.error());
      tunnel::UpdateSniffer(std::make_shared<component::sniffer::SnifferDispatcher>());
    } else {
      tunnel::UpdateSniffer(*dispatcher);
    }
    log::Infoln("Sniffer is loaded and working");
  } else {
    tunnel::UpdateSniffer(std::make_shared<component::sniffer::SnifferDispatcher>());
    log::Infoln("Sniffer is closed");
  }
  tunnel::SetSniffing(s.Enable);
}

void updateGeneral(const config::General& g) {
  tunnel::SetMode(g.Mode);
  tunnel::SetFindProcessMode(g.FindProcessMode);
  component::resolver::DisableIPv6.store(!g.IPv6);
  // Both ways: a profile without the key dials one address after another again.
  component::dialer::SetDial(g.TCPConcurrent);
  if (g.TCPConcurrent) log::Infoln("Use tcp concurrent");
  adapter::inbound::SetTfo(g.Inbound.InboundTfo);
  adapter::UnifiedDelay.store(g.UnifiedDelay);
  // A running TUN inbound that follows the default interface keeps it, unless the document names
  // one and the new TUN setting no longer follows.
  const bool following = g.Inbound.Tun.Enable && g.Inbound.Tun.AutoDetectInterface;
  const auto tun = listener::TunListener();
  const bool followed = tun && tun->Config().Enable && tun->Config().AutoDetectInterface;
  if (!followed || (!g.Interface.empty() && !following)) component::dialer::DefaultInterface.Store(g.Interface);
  component::dialer::DefaultRoutingMark.store(static_cast<int32_t>(g.RoutingMark));
  if (g.RoutingMark > 0) log::Infoln("Use routing mark: %#x", g.RoutingMark);
  component::iface::FlushCache();
  component::geodata::geodataLoaderName.Store(g.GeodataLoader == "memc" ? "memconservative" : g.GeodataLoader);
}

// The TUN and TUIC records of the document and of the listener manager carry the same fields
// (their tables); the TUN addresses are texts in one and parsed prefixes in the other, which
// prefixes converts. RedirectToTun is no field of the table and is copied on its own.
template <class To, class From, class Prefixes>
To convertTun(const From& t, Prefixes prefixes) {
  To out;
  listener::config::CopyFields(
      t, out, [](auto& r, auto f) { listener::config::TunFields(r, f); },
      [&prefixes](const auto& src, auto& dst) {
        using S = std::decay_t<decltype(src)>;
        using D = std::decay_t<decltype(dst)>;
        if constexpr (std::is_same_v<S, D>) {
          dst = src;
        } else if constexpr (std::is_invocable_r_v<D, Prefixes&, const S&>) {
          dst = prefixes(src);
        }
      });
  out.RedirectToTun = t.RedirectToTun;
  return out;
}

template <class To, class From>
To convertTuic(const From& t) {
  To out;
  listener::config::CopyFields(t, out, [](auto& r, auto f) { listener::config::TuicServerFields(r, f); });
  return out;
}

// The document's TUN and TUIC settings as the listener manager keeps them.
listener::config::Tun tunRecord(const config::Tun& t) {
  return convertTun<listener::config::Tun>(t, [](const std::vector<std::string>& texts) {
    return listener::config::StringSliceToListenPrefixSlice(texts).value_or(
        std::vector<listener::config::ListenPrefix>{});
  });
}

listener::config::TuicServer tuicRecord(const config::TuicServer& t) {
  return convertTuic<listener::config::TuicServer>(t);
}

// The running TUN and TUIC settings as the general section reports them.
config::Tun tunGeneral(const listener::config::Tun& t) {
  return convertTun<config::Tun>(t, [](const std::vector<listener::config::ListenPrefix>& prefixes) {
    std::vector<std::string> out;
    for (const auto& p : prefixes) out.push_back(p.String());
    return out;
  });
}

config::TuicServer tuicGeneral(const listener::config::TuicServer& t) { return convertTuic<config::TuicServer>(t); }

void updateListeners(const config::General& g, bool force) {
  if (!force) return;
  if (g.Interface.empty() && !(g.Inbound.Tun.Enable && g.Inbound.Tun.AutoDetectInterface)) {
    component::dialer::DefaultInterface.Store("");
  }
  listener::SetAllowLan(g.Inbound.AllowLan);
  listener::SetBindAddress(g.Inbound.BindAddress);
  const auto tcpIn = tunnel::TCPIn();
  const auto udpIn = tunnel::UDPIn();
  const auto nat = tunnel::NatTable();
  // Each listener that fails logs its own error and leaves its slot as it was; the application
  // goes on with the next.
  (void)listener::ReCreateHTTP(static_cast<int>(g.Inbound.Port), tcpIn);
  (void)listener::ReCreateSocks(static_cast<int>(g.Inbound.SocksPort), tcpIn, udpIn);
  (void)listener::ReCreateRedir(static_cast<int>(g.Inbound.RedirPort), tcpIn, udpIn, nat);
  listener::ReCreateAutoRedir(g.EBpf.AutoRedir, tcpIn, udpIn);
  (void)listener::ReCreateTProxy(static_cast<int>(g.Inbound.TProxyPort), tcpIn, udpIn, nat);
  (void)listener::ReCreateMixed(static_cast<int>(g.Inbound.MixedPort), tcpIn, udpIn);
  (void)listener::ReCreateShadowSocks(g.Inbound.ShadowSocksConfig, tcpIn, udpIn);
  (void)listener::ReCreateVmess(g.Inbound.VmessConfig, tcpIn, udpIn);
  (void)listener::ReCreateTuic(tuicRecord(g.Inbound.TuicServer), tcpIn, udpIn);
}

void updateNamedListeners(const config::Config& cfg) {
  listener::PatchInboundListeners(cfg.Listeners, tunnel::TCPIn(), tunnel::UDPIn(), tunnel::NatTable(), true);
}

void updateTun(const config::Tun& tun) {
  (void)listener::ReCreateTun(tunRecord(tun), tunnel::TCPIn(), tunnel::UDPIn());  // it logs its own failure
  listener::ReCreateRedirToTun(tun.RedirectToTun);
}

}  // namespace

void ApplyConfig(const config::Config& cfg, bool force) {
  std::lock_guard lock(executorMux);
  updateTrustedCertificates(cfg.TLS);
  updateUsers(cfg.Users);
  tunnel::UpdateProxies(cfg.Proxies, cfg.Providers);
  updateRules(cfg);
  updateSniffer(cfg.Sniffer);
  // The fake range first: hosts entries are checked against it.
  tunnel::SetFakeIPRange(cfg.DNS.FakeIPPrefix);
  component::resolver::DefaultHosts.store(cfg.Hosts);
  updateGeneral(cfg.General);
  listener::inner::New(tunnel::TCPIn());
  updateDNS(cfg.DNS, cfg.General.IPv6);
  loadProxyProviders(cfg.Providers);
  updateProfile(cfg.Profile, cfg.Proxies);
  loadRuleProviders(cfg.RuleProviders);
  updateNamedListeners(cfg);
  updateListeners(cfg.General, force);
  updateTun(cfg.General.Inbound.Tun);
  listener::PatchTunnel(cfg.Tunnels, tunnel::TCPIn(), tunnel::UDPIn());
  log::SetLevel(cfg.General.LogLevel);
  lastApplied.store(std::make_shared<const Applied>(Applied{cfg.General}));
}

void Shutdown() {
  std::lock_guard lock(executorMux);
  const config::Config none;
  updateNamedListeners(none);
  updateListeners(none.General, true);
  updateTun(none.General.Inbound.Tun);
  listener::PatchTunnel({}, tunnel::TCPIn(), tunnel::UDPIn());
  // The fake pool's position goes to the cache file while it is still open: the pool itself
  // may outlive the file in a request that is just ending.
  if (auto e = component::resolver::DefaultEnhancer.load()) e->StoreFakePoolState();
  updateDNS(none.DNS, false);
  tunnel::UpdateRules({}, std::make_shared<const rules::common::SubRules>(), {});
  rules::provider::RetainRuleProviders({});
  tunnel::UpdateProxies({}, {});
  for (const auto& c : tunnel::statistic::DefaultManager().Snapshot().Connections) (void)c->Abort();
  if (auto cache = component::profile::cachefile::OpenedCache()) {
    if (auto st = cache->Close(); !st) log::Warnln("[CacheFile] close cache file error: %s", st.error());
  }
}

config::General GetGeneral() {
  config::General g;
  const auto ports = listener::GetPorts();
  g.Inbound.Port = ports.Port;
  g.Inbound.SocksPort = ports.SocksPort;
  g.Inbound.RedirPort = ports.RedirPort;
  g.Inbound.TProxyPort = ports.TProxyPort;
  g.Inbound.MixedPort = ports.MixedPort;
  g.Inbound.ShadowSocksConfig = ports.ShadowSocksConfig;
  g.Inbound.VmessConfig = ports.VmessConfig;
  // The running TUN inbound and TUIC server; records that are off when none runs.
  if (auto tun = listener::TunListener()) g.Inbound.Tun = tunGeneral(tun->Config());
  if (auto tuic = listener::TuicListener()) g.Inbound.TuicServer = tuicGeneral(tuic->Config());
  // Only the user names: passwords never leave the core.
  if (auto a = listener::Authenticator()) g.Inbound.Authentication = a->Users();
  g.Inbound.AllowLan = listener::AllowLan();
  g.Inbound.BindAddress = listener::BindAddress();
  g.Inbound.InboundTfo = adapter::inbound::Tfo();
  g.Mode = tunnel::Mode();
  g.UnifiedDelay = adapter::UnifiedDelay.load();
  g.LogLevel = log::Level();
  g.IPv6 = !component::resolver::DisableIPv6.load();
  g.Interface = component::dialer::DefaultInterface.Load();
  g.GeodataMode = component::geodata::GeodataMode.load();
  g.GeodataLoader = component::geodata::geodataLoaderName.Load();
  g.TCPConcurrent = component::dialer::GetTcpConcurrent();
  g.FindProcessMode = lastApplied.load()->general.FindProcessMode;
  g.Sniffing = tunnel::SniffingEnable();
  g.GlobalClientFingerprint = adapter::GlobalClientFingerprint.Load();
  return g;
}

}  // namespace core::hub::executor
