// The one way the core opens a TLS client session: chosen by browser profile, with the
// handshake run at once under a time limit (5 seconds unless the caller names one). The proxy
// protocols, the core's HTTP client and the delay test all use it.
//
//   auto cfg = tls::NewClientConfig("h.test", false, pin);               // Result<ConfigPtr>
//   auto t = co_await tls::HandshakeClient(ctx, tcp, **cfg, "chrome");   // Result<TlsConnPtr>
//   // "none", "" or an unknown profile name: the standard client with cfg's own ALPN list
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "core/component/tls/conn.hpp"

namespace core::component::tls {

inline constexpr std::chrono::seconds protocolHandshakeTimeout{5};

// Client settings for a proxy server: that server name, verification skipped when asked,
// offering alpn; with a fingerprint the pin alone decides (a bad fingerprint is the error),
// otherwise the roots are the trusted pool.
Result<ConfigPtr> NewClientConfig(std::string serverName, bool skipCertVerify, std::string_view fingerprint,
                                  std::vector<std::string> alpn = {});

// Fails with the handshake's own error as it was (a rejected certificate, the connection's
// failure), "context deadline exceeded" when the limit ran out. The caller keeps cfg alive
// until the task ends.
Task<Result<TlsConnPtr>> HandshakeClient(Context ctx, net::ConnPtr c, const Config& cfg, std::string clientFingerprint,
                                         common::task::Duration limit = protocolHandshakeTimeout);

}  // namespace core::component::tls
