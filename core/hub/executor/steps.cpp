/*
 * Carries out the steps of an application that reach into certificates, DNS, providers and stored
 * selections. Each provider loads in a task of its own, and the tasks of one table report to a
 * shared state on which the caller waits until all have ended or providerLoadLimit has passed. A
 * failure is logged or skipped and does not stop the application.
 */
#include "core/hub/executor/steps.hpp"

#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "core/adapter/adapter.hpp"
#include "core/adapter/outboundgroup/selector.hpp"
#include "core/common/task/runtime.hpp"
#include "core/component/profile/cachefile/cachefile.hpp"
#include "core/component/profile/profile.hpp"
#include "core/component/tls/pool.hpp"
#include "core/dns/install.hpp"
#include "core/hub/executor/executor.hpp"
#include "core/log/log.hpp"

namespace core::hub::executor {

std::atomic<std::chrono::milliseconds> providerLoadLimit{std::chrono::seconds(30)};

namespace {

namespace task = common::task;
namespace cp = constant::provider;

// The loads still running, which the executor waits for with a deadline.
struct loads {
  std::mutex mu;
  std::condition_variable cv;
  // False until the load has ended, whether well or badly.
  std::map<std::string, bool, std::less<>> done;
};

// Takes its arguments by value because the task may outlive loadProviders: after a timeout the
// coroutine still needs the state and the provider. A failed load is marked done too, so the
// caller does not sit out the limit for it.
task::Task<void> loadOne(std::shared_ptr<loads> state, std::shared_ptr<cp::Provider> p, std::string kind) {
  const std::string name = p->Name();
  auto st = co_await p->Initial();
  if (!st) log::Errorln("initial %s provider %s error: %v", kind, name, st.error());
  std::lock_guard lock(state->mu);
  // The provider's own name must equal its key in the table, or the waiter's entry stays false
  // until the limit.
  state->done[name] = true;
  state->cv.notify_all();
}

template <class Table>
void loadProviders(const Table& providers, std::string_view kind) {
  if (providers.empty()) return;
  auto state = std::make_shared<loads>();
  // Filled before the first task starts; later, this could set a finished load back to false.
  for (const auto& [name, p] : providers) state->done[name] = false;
  for (const auto& [name, p] : providers) {
    if (p->VehicleType() == cp::VehicleType::Compatible) {
      log::Infoln("Start initial compatible provider %s", name);
    } else {
      log::Infoln("Start initial provider %s", name);
    }
    task::Spawn(task::NewStrand(), loadOne(state, p, std::string(kind)), "provider initial");
  }
  const auto limit = providerLoadLimit.load();
  std::unique_lock lock(state->mu);
  // On return the lock is held again, so the loop below can read done while late loads wait to
  // report.
  const bool all = state->cv.wait_for(lock, limit, [&] {
    for (const auto& [name, finished] : state->done) {
      if (!finished) return false;
    }
    return true;
  });
  if (all) return;
  for (const auto& [name, finished] : state->done) {
    if (finished) continue;
    log::Errorln("initial %s provider %s error: not loaded within %dms, it goes on loading in the background", kind,
                 name, limit.count());
  }
}

}  // namespace

void updateTrustedCertificates(const config::TLS& tls) {
  component::tls::ResetCertificate();
  for (const auto& pem : tls.CustomTrustCert) {
    if (auto st = component::tls::AddCertificate(pem); !st) log::Warnln("%s\nadd error: %s", pem, st.error());
  }
}

void updateDNS(const config::DNS& c, bool ipv6) {
  if (!c.Enable) {
    dns::Install(std::nullopt, "");
    return;
  }
  dns::ResolverConfig cfg;
  cfg.Main = c.NameServer;
  cfg.Fallback = c.Fallback;
  cfg.Default = c.DefaultNameserver;
  cfg.ProxyServer = c.ProxyServerNameserver;
  // Both switches must be on: ipv6 true in the general section with false under dns gives false.
  cfg.IPv6 = ipv6 && c.IPv6;
  cfg.EnhancedMode = c.EnhancedMode;
  cfg.FallbackFilter = c.FallbackFilter;
  cfg.Pool = c.FakeIPRange;
  cfg.Hosts = c.Hosts;
  cfg.NameServerPolicy = c.NameServerPolicy;
  dns::Install(std::move(cfg), c.Listen);
}

void loadProxyProviders(const adapter::outboundgroup::ProviderTable& providers) { loadProviders(providers, "proxy"); }

void loadRuleProviders(const std::map<std::string, rules::provider::RuleSetProviderPtr, std::less<>>& providers) {
  loadProviders(providers, "rule");
}

void updateProfile(const config::Profile& profile, const tunnel::ProxyTable& proxies) {
  component::profile::StoreSelected.store(profile.StoreSelected);
  if (!profile.StoreSelected) return;
  auto selected = component::profile::cachefile::Cache()->SelectedMap();
  if (!selected || selected->empty()) return;
  for (const auto& [name, proxy] : proxies) {
    auto it = selected->find(name);
    if (it == selected->end()) continue;
    auto* wrapper = dynamic_cast<const adapter::Proxy*>(proxy.get());
    if (!wrapper) continue;
    // A stored name may now belong to a plain proxy, which takes no selection and is passed over.
    auto group = std::dynamic_pointer_cast<adapter::outboundgroup::SelectAble>(wrapper->Adapter());
    if (!group) continue;
    // A member the group no longer has is refused; the group keeps its first member then.
    (void)task::RunSync(group->Set(it->second));
  }
}

}  // namespace core::hub::executor
