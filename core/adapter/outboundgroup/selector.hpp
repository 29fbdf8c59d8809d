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

class Selector final : public GroupBase, public SelectAble {
 public:
  Selector(GroupBaseParts parts, bool disableUDP) : GroupBase(std::move(parts)), disableUDP_(disableUDP) {}

  Task<Result<ConnPtr>> DialContext(const Context& ctx, MetadataPtr metadata, constant::DialOptions opts) override;
  Task<Result<PacketConnPtr>> ListenPacketContext(const Context& ctx, MetadataPtr metadata,
                                                  constant::DialOptions opts) override;
  // False with disable-udp, else the member in use's.
  bool SupportUDP() const override;
  // {"all", "now", "type"}.
  boost::json::object MarshalJSON() const override;
  ProxyPtr Unwrap(const constant::Metadata& metadata, bool touch) override;

  // The name of the member a connection would use now.
  std::string Now() const;
  Task<Status> Set(std::string name) override;

 private:
  ProxyPtr selectedProxy(bool touch) const;

  bool disableUDP_;
  mutable std::mutex mu_;
  std::string selected_ = "COMPATIBLE";  // guarded by mu_
};

class Fallback final : public GroupBase, public SelectAble {
 public:
  Fallback(GroupBaseParts parts, bool disableUDP, std::string testUrl)
      : GroupBase(std::move(parts)), disableUDP_(disableUDP), testUrl_(std::move(testUrl)) {}

  // Dials the member in use; failures are counted (see GroupBase::onDialFailed).
  Task<Result<ConnPtr>> DialContext(const Context& ctx, MetadataPtr metadata, constant::DialOptions opts) override;
  Task<Result<PacketConnPtr>> ListenPacketContext(const Context& ctx, MetadataPtr metadata,
                                                  constant::DialOptions opts) override;
  bool SupportUDP() const override;
  boost::json::object MarshalJSON() const override;
  ProxyPtr Unwrap(const constant::Metadata& metadata, bool touch) override;

  std::string Now() const;
  // Chooses the member; a dead one is delay-tested first (up to 5 seconds).
  Task<Status> Set(std::string name) override;

 private:
  ProxyPtr findAliveProxy(bool touch) const;

  bool disableUDP_;
  std::string testUrl_;
  mutable std::mutex mu_;
  mutable std::string selected_;  // guarded by mu_; "" while no choice is in force
};

Result<std::shared_ptr<Selector>> NewSelector(const GroupCommonOption& option, std::vector<ProxyProviderPtr> providers);
Result<std::shared_ptr<Fallback>> NewFallback(const GroupCommonOption& option, std::vector<ProxyProviderPtr> providers);

}  // namespace core::adapter::outboundgroup
