#include "core/common/format/format.hpp"
#include "core/transport/quic/engine.hpp"

namespace core::transport::quic {

Task<Result<ConnectionPtr>> Dial(Context ctx, net::PacketConnPtr pc, net::AddrPort remote, Config cfg) {
  if (cfg.MaxIdleTimeout.count() <= 0) cfg.MaxIdleTimeout = std::chrono::seconds(30);
  if (cfg.HandshakeTimeout.count() <= 0) cfg.HandshakeTimeout = std::chrono::seconds(10);
  auto sender = std::make_shared<engine::Sender>(pc);
  auto c = engine::ConnImpl::NewClient(sender, remote, cfg);
  if (!c) {
    (void)pc->Close();
    co_return Fail(c.error());
  }
  engine::ConnImplPtr conn = *c;
  auto ex = pc->GetExecutor();
  common::task::Spawn(ex, conn->ReadLoop(), "quic read");
  common::task::Spawn(ex, conn->TimerLoop(), "quic timer");
  // The handshake's own limit; ngtcp2 enforces it too, this also covers a silent peer.
  auto [hctx, cancel] = Context::WithTimeout(ctx, cfg.HandshakeTimeout);
  auto st = co_await conn->WaitHandshake(hctx, cfg.Allow0RTT);
  cancel();
  if (!st) {
    (void)conn->CloseWithError(0, {});
    co_return Fail(st.error());
  }
  if (!cfg.NextProtos.empty() && conn->State().HandshakeComplete && conn->State().NegotiatedProtocol.empty()) {
    (void)conn->CloseWithError(0, {});
    co_return Fail(Wrap(ErrHandshakeFailed, "no application protocol"));
  }
  co_return ConnectionPtr(conn);
}

}  // namespace core::transport::quic
