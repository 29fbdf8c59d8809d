// The "url-test" group: every connection goes through the fastest live member by its last
// recorded delay. The comparison runs at most once per 10 seconds, and the member in use
// stays while it is present, alive and no slower than the fastest by more than the tolerance.
//
//   auto g = NewURLTest(option, providers, {urlTestWithTolerance(150)});
//   (*g)->Now();   // the member in use
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "core/adapter/outboundgroup/groupbase.hpp"
#include "core/adapter/outboundgroup/option.hpp"

namespace core::adapter::outboundgroup {

class URLTest;
// Applied to a new group after it is built.
using urlTestOption = std::function<void(URLTest&)>;
urlTestOption urlTestWithTolerance(uint16_t tolerance);

// Its failed dials are counted (see GroupBase::onDialFailed).
class URLTest final : public singleMemberGroup {
 public:
  URLTest(GroupBaseParts parts, bool disableUDP) : singleMemberGroup(std::move(parts), disableUDP, true) {}

  // The member to use now. Within 10 seconds of the start of the last comparison its result
  // is reused (touching the providers when asked, since the comparison may not have).
  ProxyPtr fast(bool touch) const;

  uint16_t tolerance() const { return tolerance_; }

 private:
  friend urlTestOption urlTestWithTolerance(uint16_t tolerance);
  ProxyPtr memberInUse(bool touch) const override { return fast(touch); }
  // Picks the member; runs with fastMu_ held (it only reads the members' records).
  ProxyPtr choose(bool touch) const;

  uint16_t tolerance_ = 0;
  // The single flight of the comparison. The comparison never waits on anything, so callers
  // that arrive while it runs wait on this lock for that short moment.
  mutable std::mutex fastMu_;
  mutable ProxyPtr fastNode_;                                 // guarded by fastMu_
  mutable std::optional<common::clock::TimePoint> fastLast_;  // start of the last comparison
};

Result<std::shared_ptr<URLTest>> NewURLTest(const GroupCommonOption& option, std::vector<ProxyProviderPtr> providers,
                                            const std::vector<urlTestOption>& options = {});

}  // namespace core::adapter::outboundgroup
