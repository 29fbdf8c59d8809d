// Until the QUIC layer carries HTTP/3, every HTTP/3 attempt fails at once, so the probe race
// settles on HTTP/1.1 and HTTP/2 without waiting.
#include "core/dns/doh_h3.hpp"

namespace core::dns {

struct QUICConfig {};

namespace {
const Error errNoHTTP3("HTTP/3 is not available in this build");
}  // namespace

QUICConfigPtr NewDoHQUICConfig() { return std::make_shared<const QUICConfig>(); }

QUICConfigPtr WithNewTokenStore(const QUICConfigPtr&) { return NewDoHQUICConfig(); }

Task<Status> ProbeQUIC(Context, H3Target) { co_return Fail(errNoHTTP3); }

Result<DoHTransportPtr> NewHTTP3Transport(H3Target) { return Fail(errNoHTTP3); }

bool IsQUICRetryError(const Error&) { return false; }

bool IsZeroRTTRejected(const Error&) { return false; }

}  // namespace core::dns
