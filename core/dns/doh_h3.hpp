// The HTTP/3 side of DNS over HTTPS: what the DoH client asks of the QUIC layer. The client
// decides when HTTP/3 is used (the probe race, the "h3" parameter); these functions do the
// QUIC and HTTP/3 work.
//
//   auto quic = NewDoHQUICConfig();                        // one per DoH client
//   if (auto st = co_await ProbeQUIC(ctx, target); st) ... // a handshake, then closed
//   auto t = NewHTTP3Transport(target);                    // Result<DoHTransportPtr>
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/common/net/conn.hpp"
#include "core/component/tls/pool.hpp"
#include "core/dns/doh_transport.hpp"

namespace core::dns {

// The QUIC settings of one DoH client: keep-alive every 20 seconds and an address-validation
// token store for 1 server holding at most 10 tokens; the rest as the QUIC layer's defaults.
// Immutable once made; defined by the QUIC side.
struct QUICConfig;
using QUICConfigPtr = std::shared_ptr<const QUICConfig>;

QUICConfigPtr NewDoHQUICConfig();
// The same settings with a fresh, empty token store (after the server rejected 0-RTT).
QUICConfigPtr WithNewTokenStore(const QUICConfigPtr& config);

// Where and how to reach the server over QUIC.
struct H3Target {
  std::string ServerName;             // the URL's host, for SNI and the certificate check
  std::string Authority;              // host and port as the URL writes them
  std::string Address;                // the server's "ip:port", as the probe's UDP dial resolved it
  std::vector<std::string> ALPN;      // the client's version list
  component::tls::CertPoolPtr Roots;  // null: trustCertPool() at handshake time
  bool SessionCache = true;           // off for the probe
  // Opens the local packet socket towards address: directly, bound to an interface, or
  // through the client's proxy.
  std::function<Task<Result<common::net::PacketConnPtr>>(Context ctx, std::string address)> ListenPacket;
  QUICConfigPtr QUIC;
  // Bounds each round trip (its end fails with an i/o timeout, not with the caller's error).
  std::chrono::nanoseconds Timeout = std::chrono::seconds(5);
};

// One QUIC handshake to the target; the connection is closed at once (application error
// code 0, no reason). Bounded by ctx.
Task<Status> ProbeQUIC(Context ctx, H3Target target);

// An HTTP/3 transport to the target (IsHTTP3 true): round trips run together on one cached
// connection, opening a new one when none is cached; after Close every round trip fails with
// ErrClosed.
Result<DoHTransportPtr> NewHTTP3Transport(H3Target target);

// True when a fresh QUIC connection may succeed where this one failed: an application close
// with code 0, idle time-out, stateless reset, a transport close with code 0, 0-RTT rejected.
bool IsQUICRetryError(const Error& e);
// True for the server's rejection of 0-RTT data.
bool IsZeroRTTRejected(const Error& e);

}  // namespace core::dns
