/*
 * Chooses the default route in one pass, keeping a pointer to the best candidate so far and
 * copying only the winner.
 */
#include "tunstack/monitor.hpp"

namespace tunstack {

Result<RouteCandidate> PickDefaultRoute(const std::vector<RouteCandidate>& candidates) {
  static const core::common::net::IP reserved = core::common::net::IPv4({25, 255, 255, 254});
  const RouteCandidate* best = nullptr;
  for (const auto& c : candidates) {
    if (c.nextHop && *c.nextHop == reserved) continue;
    if (!c.up || c.loopback || c.virtualDevice) continue;
    // Strictly less, so metrics 100, 50, 50 pick the second candidate.
    if (!best || c.metric < best->metric) best = &c;
  }
  if (!best) return core::common::errors::Fail(Error("no route to internet"));
  return *best;
}

}  // namespace tunstack
