// A TLS client chosen by browser profile, with the handshake run at once under a 5-second
// limit: what the proxy protocols put on their server connections.
//
//   auto t = co_await tls::HandshakeClient(ctx, tcp, *cfg, "chrome");   // Result<TlsConnPtr>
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

Task<Result<TlsConnPtr>> HandshakeClient(Context ctx, net::ConnPtr c, const Config& cfg,
                                         std::string clientFingerprint);

}  // namespace core::component::tls
