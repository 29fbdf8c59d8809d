/*
 * Sets up TLS client sessions over a caller's connection: one function runs the handshake and
 * closes the connection if any step fails, the other only prepares a session and leaves the
 * handshake to its caller.
 */
#include "core/transport/vmess/tls.hpp"

#include "core/component/tls/handshake.hpp"

namespace core::transport::vmess {

namespace tls = component::tls;
using common::task::Context;

std::optional<tls::UConnPtr> GetUtlsConnWithClientFingerprint(net::ConnPtr conn, std::string_view clientFingerprint,
                                                              const tls::Config& cfg) {
  auto id = tls::GetFingerprint(clientFingerprint);
  if (!id) return std::nullopt;
  auto u = tls::UClient(std::move(conn), cfg, *id);
  // A UClient error also comes back as nullopt, so the result alone does not tell it from an
  // unknown profile.
  if (!u) return std::nullopt;
  return *u;
}

Task<Result<net::ConnPtr>> StreamTLSConn(net::ConnPtr conn, TLSConfig opts) {
  auto cfg = tls::NewClientConfig(opts.Host, opts.SkipCertVerify, opts.FingerPrint, opts.NextProtos);
  if (!cfg) {
    (void)conn->Close();
    co_return Fail(cfg.error());
  }
  const Context bg = Context::Background();
  auto session = co_await tls::HandshakeClient(bg, conn, **cfg, opts.ClientFingerprint);
  if (!session) {
    (void)conn->Close();
    co_return Fail(session.error());
  }
  co_return net::ConnPtr(*session);
}

}  // namespace core::transport::vmess
