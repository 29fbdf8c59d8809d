#include "core/transport/vmess/tls.hpp"

#include "core/component/tls/config.hpp"

namespace core::transport::vmess {

namespace tls = component::tls;
using common::task::Context;

std::optional<tls::UConnPtr> GetUtlsConnWithClientFingerprint(net::ConnPtr conn, std::string_view clientFingerprint,
                                                             const tls::Config& cfg) {
  auto id = tls::GetFingerprint(clientFingerprint);
  if (!id) return std::nullopt;
  auto u = tls::UClient(std::move(conn), cfg, *id);
  if (!u) return std::nullopt;
  return *u;
}

Task<Result<net::ConnPtr>> StreamTLSConn(net::ConnPtr conn, TLSConfig opts) {
  auto cfg = std::make_shared<tls::Config>();
  cfg->ServerName = opts.Host;
  cfg->InsecureSkipVerify = opts.SkipCertVerify;
  cfg->NextProtos = opts.NextProtos;
  if (!opts.FingerPrint.empty()) {
    auto pinned = tls::GetSpecifiedFingerprintTLSConfig(cfg, opts.FingerPrint);
    if (!pinned) {
      (void)conn->Close();
      co_return Fail(pinned.error());
    }
  } else {
    cfg->RootCAs = tls::trustCertPool();
  }
  tls::TlsConnPtr session;
  if (auto u = GetUtlsConnWithClientFingerprint(conn, opts.ClientFingerprint, *cfg)) {
    session = *u;
  } else {
    auto c = tls::Client(conn, *cfg);
    if (!c) {
      (void)conn->Close();
      co_return Fail(c.error());
    }
    session = *c;
  }
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), kTLSHandshakeLimit);
  auto st = co_await session->Handshake(ctx);
  cancel();
  if (!st) {
    (void)session->Close();
    co_return Fail(st.error());
  }
  co_return net::ConnPtr(session);
}

}  // namespace core::transport::vmess
