#include "core/common/net/upstream.hpp"

namespace core::common::net {

ConnPtr UpstreamOf(const ConnPtr& c) {
  const auto* w = c ? c->Roles().wrapper : nullptr;
  return w ? w->Upstream() : nullptr;
}

bool NeedHandshake(const ConnPtr& c) {
  for (ConnPtr at = c; at;) {
    const ConnRoles r = at->Roles();
    if (r.early) return r.early->NeedHandshake();
    if (!r.wrapper) return false;
    at = r.wrapper->Upstream();
  }
  return false;
}

}  // namespace core::common::net
