/*
 * Picks the member that a select or fallback group dials. Both take the current members from
 * getProxies, copy the chosen name under the mutex and scan without holding it, so a choice is a
 * name that is matched anew at each use, not a pointer. Set stores the name after checking that a
 * member bears it.
 */
#include "core/adapter/outboundgroup/selector.hpp"

#include <chrono>

namespace core::adapter::outboundgroup {

// Unlike a relay's settings, these carry the filters; the url-test group uses them too.
GroupBaseSettings groupSettings(const GroupCommonOption& option, constant::AdapterType type,
                                std::vector<ProxyProviderPtr> providers) {
  return GroupBaseSettings{
      .Base = outbound::BaseOption{.Name = option.Name,
                                   .Type = type,
                                   .Interface = option.Basic.Interface,
                                   .RoutingMark = option.Basic.RoutingMark},
      .Filter = option.Filter,
      .ExcludeFilter = option.ExcludeFilter,
      .ExcludeType = option.ExcludeType,
      .Providers = std::move(providers),
  };
}

// ---- select ----

Result<std::shared_ptr<Selector>> NewSelector(const GroupCommonOption& option,
                                              std::vector<ProxyProviderPtr> providers) {
  auto parts = NewGroupBase(groupSettings(option, constant::AdapterType::Selector, std::move(providers)));
  if (!parts) return Fail(parts.error());
  return std::make_shared<Selector>(std::move(*parts), option.DisableUDP);
}

ProxyPtr Selector::selectedProxy(bool touch) const {
  auto members = getProxies(touch);
  std::string want;
  {
    std::lock_guard l(mu_);
    want = selected_;
  }
  for (const auto& p : members) {
    if (p->Name() == want) return p;
  }
  // The choice is kept when its member is missing, so it takes effect again once the member
  // returns. `front` relies on getProxies giving at least one member.
  return members.front();
}

Task<Status> Selector::Set(std::string name) {
  if (!memberNamed(name)) co_return Fail(Error("proxy not exist"));
  {
    std::lock_guard l(mu_);
    selected_ = std::move(name);
  }
  co_return Status{};
}

// ---- fallback ----

Result<std::shared_ptr<Fallback>> NewFallback(const GroupCommonOption& option,
                                              std::vector<ProxyProviderPtr> providers) {
  auto parts = NewGroupBase(groupSettings(option, constant::AdapterType::Fallback, std::move(providers)));
  if (!parts) return Fail(parts.error());
  return std::make_shared<Fallback>(std::move(*parts), option.DisableUDP, option.URL);
}

// While a choice is pending, members before it are skipped even when alive. With A, B, C, D and a
// dead choice C, the call returns D; the next one has no choice left and starts at A.
ProxyPtr Fallback::findAliveProxy(bool touch) const {
  auto members = getProxies(touch);
  std::string chosen;
  {
    std::lock_guard l(mu_);
    chosen = selected_;
  }
  for (const auto& p : members) {
    if (!chosen.empty()) {
      if (p->Name() != chosen) continue;
      if (p->Alive()) return p;
      // The choice died: forget it and take the first live member after it.
      std::lock_guard l(mu_);
      // Set may have stored another name since the copy was taken; only the name found dead may be
      // cleared.
      if (selected_ == chosen) selected_.clear();
      chosen.clear();
      continue;
    }
    if (p->Alive()) return p;
  }
  // Reached when no eligible member is alive or the chosen name is not among the members.
  return members.front();
}

Task<Status> Fallback::Set(std::string name) {
  ProxyPtr member = memberNamed(name);
  if (!member) co_return Fail(Error("proxy not exist"));
  {
    std::lock_guard l(mu_);
    selected_ = name;
  }
  // The test runs after the lock is released, and its result is dropped: Set succeeds even if the
  // test fails.
  if (!member->Alive()) {
    auto limit = Context::WithTimeout(Context::Background(), std::chrono::seconds(5));
    std::string url = testUrl_;  // moved in: see the note in GroupBase::dialMember
    (void)co_await member->URLTest(limit.first, std::move(url));
    limit.second();
  }
  co_return Status{};
}

}  // namespace core::adapter::outboundgroup
