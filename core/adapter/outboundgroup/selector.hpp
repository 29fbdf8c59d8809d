// The two groups whose member can be chosen by name: "select" uses the member last chosen
// with Set (its first member until then); "fallback" uses its first live member, or the
// chosen one while that is alive.
//
//   auto s = NewSelector(option, providers);   // Result<std::shared_ptr<Selector>>
//   (*s)->Set("HK 01");                         // Status; "proxy not exist" for a stranger
//   (*s)->Now();                                // "HK 01"
#pragma once

#include <memory>
#include <mutex>
#include <string>

#include "core/adapter/outboundgroup/groupbase.hpp"
#include "core/adapter/outboundgroup/option.hpp"

namespace core::adapter::outboundgroup {

// What the REST controller and the executor change a selection through.
class SelectAble {
 public:
  virtual ~SelectAble() = default;
  // Chooses the member of that name; "proxy not exist" when no current member bears it.
  virtual Task<Status> Set(std::string name) = 0;
};

// The settings of a group base taken from a group's option record.
GroupBaseSettings groupSettings(const GroupCommonOption& option, constant::AdapterType type,
                                std::vector<ProxyProviderPtr> providers);

class Selector final : public singleMemberGroup, public SelectAble {
 public:
  Selector(GroupBaseParts parts, bool disableUDP) : singleMemberGroup(std::move(parts), disableUDP, false) {}

  Task<Status> Set(std::string name) override;

 private:
  ProxyPtr memberInUse(bool touch) const override { return selectedProxy(touch); }
  ProxyPtr selectedProxy(bool touch) const;

  mutable std::mutex mu_;
  std::string selected_ = "COMPATIBLE";  // guarded by mu_
};

// Its failed dials are counted (see GroupBase::onDialFailed).
class Fallback final : public singleMemberGroup, public SelectAble {
 public:
  Fallback(GroupBaseParts parts, bool disableUDP, std::string testUrl)
      : singleMemberGroup(std::move(parts), disableUDP, true), testUrl_(std::move(testUrl)) {}

  // Chooses the member; a dead one is delay-tested first (up to 5 seconds).
  Task<Status> Set(std::string name) override;

 private:
  ProxyPtr memberInUse(bool touch) const override { return findAliveProxy(touch); }
  ProxyPtr findAliveProxy(bool touch) const;

  std::string testUrl_;
  mutable std::mutex mu_;
  mutable std::string selected_;  // guarded by mu_; "" while no choice is in force
};

Result<std::shared_ptr<Selector>> NewSelector(const GroupCommonOption& option, std::vector<ProxyProviderPtr> providers);
Result<std::shared_ptr<Fallback>> NewFallback(const GroupCommonOption& option, std::vector<ProxyProviderPtr> providers);

}  // namespace core::adapter::outboundgroup
