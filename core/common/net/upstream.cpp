#include "core/common/net/upstream.hpp"

namespace core::common::net {

ConnPtr UpstreamOf(const ConnPtr& c) {
  const auto* w = dynamic_cast<const WithUpstream*>(c.get());
  return w ? w->Upstream() : nullptr;
}

bool NeedHandshake(const ConnPtr& c) {
  for (ConnPtr at = c; at; at = UpstreamOf(at)) {
    if (const auto* early = dynamic_cast<const EarlyConn*>(at.get())) return early->NeedHandshake();
  }
  return false;
}

}  // namespace core::common::net
