// The "load-balance" group: a member per connection, chosen from the connection record by
// one of three strategies. "round-robin" takes turns; "consistent-hashing" sends one
// destination (its registrable domain) to one member while that member lives;
// "sticky-sessions" keeps one source and destination pair on one member for 600 seconds.
//
//   auto g = NewLoadBalance(option, providers, "sticky-sessions");   // Result<...>
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/adapter/outboundgroup/groupbase.hpp"
#include "core/adapter/outboundgroup/option.hpp"

namespace core::adapter::outboundgroup {

// Takes the member list (never empty) and the record (may be null), gives one member. Owns
// the strategy's state; safe to call from many connections at once.
using strategyFn = std::function<ProxyPtr(const std::vector<ProxyPtr>& proxies, const constant::Metadata* metadata)>;

strategyFn strategyRoundRobin();
strategyFn strategyConsistentHashing();
strategyFn strategyStickySessions();

// The destination key: an IP host as it is, else the host's registrable domain, else the
// destination address; "" without a record.
std::string getKey(const constant::Metadata* metadata);
// The source address immediately followed by getKey.
std::string getKeyWithSrcAndDst(const constant::Metadata* metadata);
// The jump consistent hash of key over buckets buckets.
int32_t jumpHash(uint64_t key, int32_t buckets);

extern const Error errStrategy;  // "unsupported strategy"

class LoadBalance final : public GroupBase {
 public:
  LoadBalance(GroupBaseParts parts, bool disableUDP, strategyFn strategy)
      : GroupBase(std::move(parts)), disableUDP_(disableUDP), strategyFn_(std::move(strategy)) {}

  // Dials the member the strategy gives; failures are counted (see GroupBase::onDialFailed).
  Task<Result<ConnPtr>> DialContext(Context ctx, MetadataPtr metadata, constant::DialOptions opts) override;
  Task<Result<PacketConnPtr>> ListenPacketContext(Context ctx, MetadataPtr metadata,
                                                  constant::DialOptions opts) override;
  // True unless disable-udp; the members are not asked.
  bool SupportUDP() const override { return !disableUDP_; }
  // {"all", "type"}.
  boost::json::object MarshalJSON() const override;
  ProxyPtr Unwrap(const constant::Metadata& metadata, bool touch) override;

 private:
  bool disableUDP_;
  strategyFn strategyFn_;
};

// strategy: "round-robin", "consistent-hashing" or "sticky-sessions", exactly; any other
// fails with "unsupported strategy: NAME".
Result<std::shared_ptr<LoadBalance>> NewLoadBalance(const GroupCommonOption& option,
                                                    std::vector<ProxyProviderPtr> providers, std::string_view strategy);

}  // namespace core::adapter::outboundgroup
