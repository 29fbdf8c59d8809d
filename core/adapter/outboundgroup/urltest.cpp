/*
 * Picks the member with the lowest last delay and keeps it until another is better by more than
 * the tolerance. fast reuses the pick for ten seconds and otherwise has choose scan the members
 * again.
 */
#include "core/adapter/outboundgroup/urltest.hpp"

#include <chrono>

#include "core/adapter/outboundgroup/selector.hpp"

namespace core::adapter::outboundgroup {

namespace {
constexpr auto kFastWindow = std::chrono::seconds(10);
}  // namespace

urlTestOption urlTestWithTolerance(uint16_t tolerance) {
  return [tolerance](URLTest& g) { g.tolerance_ = tolerance; };
}

Result<std::shared_ptr<URLTest>> NewURLTest(const GroupCommonOption& option, std::vector<ProxyProviderPtr> providers,
                                            const std::vector<urlTestOption>& options) {
  auto parts = NewGroupBase(groupSettings(option, constant::AdapterType::URLTest, std::move(providers)));
  if (!parts) return Fail(parts.error());
  auto g = std::make_shared<URLTest>(std::move(*parts), option.DisableUDP);
  for (const auto& o : options) o(*g);
  return g;
}

// Reads and replaces fastNode_, so fast calls it with fastMu_ held. The first member is the
// starting candidate even when dead.
ProxyPtr URLTest::choose(bool touch) const {
  auto members = getProxies(touch);
  ProxyPtr candidate = members.front();
  uint16_t best = candidate->LastDelay();
  bool present = false;
  for (size_t i = 0; i < members.size(); ++i) {
    const auto& p = members[i];
    if (fastNode_ && p->Name() == fastNode_->Name()) present = true;
    if (i == 0 || !p->Alive()) continue;
    if (uint16_t d = p->LastDelay(); d < best) {
      candidate = p;
      best = d;
    }
  }
  // The sum wraps like the 16-bit delays it is made of.
  const auto limit = static_cast<uint16_t>(candidate->LastDelay() + tolerance_);
  // With a best delay of 100 and a tolerance of 150, a current pick at 250 stays and one at 251 is
  // replaced.
  if (!fastNode_ || !present || !fastNode_->Alive() || fastNode_->LastDelay() > limit) fastNode_ = candidate;
  return fastNode_;
}

ProxyPtr URLTest::fast(bool touch) const {
  ProxyPtr result;
  bool shared = false;
  {
    std::lock_guard l(fastMu_);
    const auto now = common::clock::Now();
    if (fastLast_ && now < *fastLast_ + kFastWindow && fastNode_) {
      shared = true;
      result = fastNode_;
    } else {
      result = choose(touch);
      fastLast_ = now;
    }
  }
  // The cached path skips getProxies, which is otherwise handed the touch flag.
  if (shared && touch) touchProviders();
  return result;
}

}  // namespace core::adapter::outboundgroup
