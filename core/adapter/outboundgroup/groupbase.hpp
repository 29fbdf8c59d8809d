// What every proxy group shares: the adapter base, the member sources (providers), the member
// filters with a per-provider cache of filtered lists, the group delay test, and the failure
// counter that starts a health check of the providers when dials keep failing.
//
//   auto parts = NewGroupBase({.Base = {...}, .Filter = "HK`SG", .Providers = providers});
//   class Selector final : public GroupBase { ... };   // built from *parts
//   auto members = group->GetProxies(true);              // never empty: "COMPATIBLE" at worst
//
// Each group kind derives from GroupBase and adds its way of choosing a member.
#pragma once

#include <mutex>

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/adapter/outbound/base.hpp"
#include "core/common/regexp/regexp.hpp"
#include "core/common/task/channel.hpp"
#include "core/constant/provider/interface.hpp"

namespace core::adapter::outboundgroup {

using common::task::Context;
using common::task::Task;
using constant::ConnPtr;
using constant::MetadataPtr;
using constant::PacketConnPtr;
using constant::ProxyPtr;
using constant::provider::ProxyProviderPtr;

struct GroupBaseSettings {
  outbound::BaseOption Base;  // name, adapter type, interface, routing mark; no address, flags off
  std::string Filter;         // expressions joined by "`"
  std::string ExcludeFilter;  // one expression
  std::string ExcludeType;    // adapter type names joined by "|"
  std::vector<ProxyProviderPtr> Providers;
};

// The compiled settings a group base is made of.
struct GroupBaseParts {
  outbound::BaseOption Base;
  std::vector<common::regexp::Regexp> FilterRegs;
  std::optional<common::regexp::Regexp> ExcludeFilterReg;
  std::optional<std::vector<std::string>> ExcludeTypeArray;
  std::vector<ProxyProviderPtr> Providers;
};

// Compiles the filters; fails with "invalid filter regex: %w" or "invalid excludeFilter
// regex: %w" so that a group with a bad filter never comes into use.
Result<GroupBaseParts> NewGroupBase(GroupBaseSettings settings);

class GroupBase : public outbound::Base, public constant::Group, public std::enable_shared_from_this<GroupBase> {
 public:
  explicit GroupBase(GroupBaseParts parts);

  // The members now, filtered; never empty (the built-in "COMPATIBLE" proxy stands in for an
  // empty list). With touch, every provider is marked as used.
  std::vector<ProxyPtr> GetProxies(bool touch) override;
  void Touch() override;
  // Tests every member at once (the caller's context bounds each test).
  Task<Result<std::map<std::string, uint16_t>>> URLTest(Context ctx, std::string url) override;

  // Counts a failed dial through a member of type tp (never for Direct, Reject, Compatible or
  // Pass); five within 5 seconds, or one refused connection, start a health check. Counts in
  // place and returns at once; a failure while a check runs is not counted (the check's end
  // starts the count again), so an outage costs no task per failure.
  void onDialFailed(constant::AdapterType tp, const Error& err);
  // A dial's first write went through: the failure count starts again, unless a health check
  // is running.
  void onDialSuccess();
  // Runs every provider's health check and waits for all; returns at once while one started
  // by this group is running.
  Task<void> healthCheck();

  const std::vector<ProxyProviderPtr>& Providers() const { return providers_; }
  // The failures counted in the current window (for tests and diagnostics).
  int failedTimes() const { return failedTimes_.load(); }

 protected:
  // The member list without the Group interface's non-const signature.
  std::vector<ProxyPtr> getProxies(bool touch) const;
  // Touch, for the const readers of a group.
  void touchProviders() const;
  // Dials through member with the caller's options plus the group's, and names the group in
  // the connection's chain. With track, a failure (of the dial, or of a pending handshake's
  // first write) is counted and a first write that went through resets the count.
  Task<Result<ConnPtr>> dialMember(ProxyPtr member, Context ctx, MetadataPtr metadata, constant::DialOptions opts,
                                   bool track);
  Task<Result<PacketConnPtr>> listenMember(ProxyPtr member, Context ctx, MetadataPtr metadata,
                                           constant::DialOptions opts);
  // {"all": member names, "now": now when given, "type": the adapter type}.
  boost::json::object marshalGroup(const std::vector<ProxyPtr>& members, const std::optional<std::string>& now) const;

 private:
  std::vector<ProxyPtr> filtered(const std::vector<ProxyPtr>& proxies) const;
  // Every provider's members after the filters, the order across providers and the exclusions;
  // empty when none is left.
  std::vector<ProxyPtr> buildMembers() const;
  // The group's members as buildMembers made them and the provider versions they were made from,
  // replaced as a whole: a dial reuses them until a provider changes, instead of filtering every
  // member again, and never sees a list that does not belong to its versions.
  struct memberList {
    std::vector<uint32_t> versions;
    std::vector<ProxyPtr> proxies;
  };
  void countFailure();
  // Starts healthCheck in a task of its own, unless one is running.
  void startHealthCheck();

  std::vector<common::regexp::Regexp> filterRegs_;
  std::optional<common::regexp::Regexp> excludeFilterReg_;
  std::optional<std::vector<std::string>> excludeTypeArray_;
  std::vector<ProxyProviderPtr> providers_;
  // Guards the failure window (a few instructions, never held across a wait).
  std::mutex failedMu_;
  std::atomic<int> failedTimes_{0};
  common::clock::TimePoint failedTime_{};  // guarded by failedMu_
  std::atomic<bool> failedTesting_{false};
  mutable std::atomic<std::shared_ptr<const memberList>> members_;
};

// A group whose connections all go through one member: the one memberInUse names now. With
// disableUDP the group refuses UDP whatever that member allows; with trackFailures its dial
// failures are counted (see onDialFailed).
class singleMemberGroup : public GroupBase {
 public:
  singleMemberGroup(GroupBaseParts parts, bool disableUDP, bool trackFailures)
      : GroupBase(std::move(parts)), disableUDP_(disableUDP), trackFailures_(trackFailures) {}

  Task<Result<ConnPtr>> DialContext(Context ctx, MetadataPtr metadata, constant::DialOptions opts) override;
  Task<Result<PacketConnPtr>> ListenPacketContext(Context ctx, MetadataPtr metadata,
                                                  constant::DialOptions opts) override;
  // False with disable-udp, else the member in use's.
  bool SupportUDP() const override;
  // {"all", "now", "type"}.
  boost::json::object MarshalJSON() const override;
  // The member in use.
  ProxyPtr Unwrap(const constant::Metadata& metadata, bool touch) override;

  // The name of the member a connection would use now.
  std::string Now() const;

 protected:
  // The member a connection would use now; with touch, every provider is marked as used.
  virtual ProxyPtr memberInUse(bool touch) const = 0;
  // The current member called name; null when none is.
  ProxyPtr memberNamed(std::string_view name) const;

 private:
  bool disableUDP_;
  bool trackFailures_;
};

// The built-in "COMPATIBLE" proxy: the entry of the tunnel's proxy table when a configuration
// has been applied, else one of the group package's own. The tunnel sits above the groups, so
// it hands its entry down with each new table (null for a table without one) instead of the
// groups reading the table.
void SetCompatible(ProxyPtr p);
ProxyPtr compatibleProxy();

// Turns "host:port" into a TCP record: an IP host becomes the destination address (an
// IPv4-mapped address in its IPv4 form), any other host the host name. Fails with
// "addrToMetadata failed: %w".
Result<MetadataPtr> addrToMetadata(std::string_view addr);

}  // namespace core::adapter::outboundgroup
