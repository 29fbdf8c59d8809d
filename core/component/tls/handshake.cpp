/*
 * Prepares client settings and opens sessions with them. NewClientConfig settles how the server is
 * verified; HandshakeClient picks a profile or standard client and hands it out only after its
 * handshake has succeeded.
 */
#include "core/component/tls/handshake.hpp"

#include "core/component/tls/fingerprint.hpp"
#include "core/component/tls/pool.hpp"

namespace core::component::tls {

Result<ConfigPtr> NewClientConfig(std::string serverName, bool skipCertVerify, std::string_view fingerprint,
                                  std::vector<std::string> alpn) {
  auto cfg = std::make_shared<Config>();
  cfg->ServerName = std::move(serverName);
  cfg->InsecureSkipVerify = skipCertVerify;
  cfg->NextProtos = std::move(alpn);
  // Returns before the trusted pool is set; the name, skip flag and ALPN list are already in cfg
  // by then.
  if (!fingerprint.empty()) return GetSpecifiedFingerprintTLSConfig(cfg, fingerprint);
  cfg->RootCAs = trustCertPool();
  return cfg;
}

Task<Result<TlsConnPtr>> HandshakeClient(Context ctx, net::ConnPtr c, const Config& cfg, std::string clientFingerprint,
                                         common::task::Duration limit) {
  TlsConnPtr t;
  if (auto id = GetFingerprint(clientFingerprint)) {
    auto u = UClient(std::move(c), cfg, *id);
    if (!u) co_return Fail(u.error());
    t = std::move(*u);
  } else {
    auto s = Client(std::move(c), cfg);
    if (!s) co_return Fail(s.error());
    t = std::move(*s);
  }
  auto bounded = Context::WithTimeout(ctx, limit);
  auto st = co_await t->Handshake(bounded.first);
  // Called before the status is looked at, so the bounded context is ended on failure as well as
  // on success.
  bounded.second();
  if (!st) co_return Fail(st.error());
  co_return t;
}

}  // namespace core::component::tls
