/*
 * Dials QUIC client connections by two routes. Dial passes its arguments on to own::Dial, while
 * DialNgtcp2 builds the connection on the engine: it fills in timeouts, creates the connection
 * over a shared sender, starts its read and timer loops, waits for the handshake and checks the
 * protocol agreed on. What DialNgtcp2 returns is a handle that forwards every call to the engine's
 * connection and closes it on destruction.
 */
#include "core/common/format/format.hpp"
#include "core/transport/quic/engine.hpp"
#include "core/transport/quic/own/dial.hpp"

namespace core::transport::quic {

namespace {

// What Dial hands out: the connection closes (application code 0) when the last holder lets
// it go, so a connection nobody holds never lives on through its keep-alives.
class clientHandle final : public Connection {
 public:
  explicit clientHandle(engine::ConnImplPtr c) : c_(std::move(c)) {}
  // Also runs after an explicit CloseWithError; that is fine because the Connection contract makes
  // closing idempotent.
  ~clientHandle() override { (void)c_->CloseWithError(0, {}); }
  Task<Result<StreamPtr>> OpenStream(Context ctx) override { return c_->OpenStream(std::move(ctx)); }
  Task<Result<StreamPtr>> OpenUniStream(Context ctx) override { return c_->OpenUniStream(std::move(ctx)); }
  Task<Result<StreamPtr>> AcceptStream(Context ctx) override { return c_->AcceptStream(std::move(ctx)); }
  Task<Result<StreamPtr>> AcceptUniStream(Context ctx) override { return c_->AcceptUniStream(std::move(ctx)); }
  Result<StreamPtr> TryOpenStream() override { return c_->TryOpenStream(); }
  Result<StreamPtr> TryOpenUniStream() override { return c_->TryOpenUniStream(); }
  Status SetCongestionController(CongestionControllerPtr cc) override {
    return c_->SetCongestionController(std::move(cc));
  }
  Status SendDatagram(std::span<const uint8_t> data) override { return c_->SendDatagram(data); }
  Task<Result<std::vector<uint8_t>>> ReceiveDatagram(Context ctx) override {
    return c_->ReceiveDatagram(std::move(ctx));
  }
  Status CloseWithError(uint64_t code, std::string_view reason) override { return c_->CloseWithError(code, reason); }
  std::optional<Error> Err() const override { return c_->Err(); }
  Task<Status> Done() override { return c_->Done(); }
  ConnectionState State() const override { return c_->State(); }
  net::AddrPort RemoteAddr() const override { return c_->RemoteAddr(); }
  net::Addr LocalAddr() const override { return c_->LocalAddr(); }

 private:
  engine::ConnImplPtr c_;
};

}  // namespace

Task<Result<ConnectionPtr>> Dial(Context ctx, net::PacketConnPtr pc, net::AddrPort remote, Config cfg) {
  co_return co_await own::Dial(std::move(ctx), std::move(pc), std::move(remote), std::move(cfg));
}

Task<Result<ConnectionPtr>> DialNgtcp2(Context ctx, net::PacketConnPtr pc, net::AddrPort remote, Config cfg) {
  // Zero and negative durations both take the default, so a HandshakeTimeout of -1 becomes 10
  // seconds, not a limit that has already passed.
  if (cfg.MaxIdleTimeout.count() <= 0) cfg.MaxIdleTimeout = std::chrono::seconds(30);
  if (cfg.HandshakeTimeout.count() <= 0) cfg.HandshakeTimeout = std::chrono::seconds(10);
  if (cfg.Transport.Congestion) {
    // No connection exists yet to own the socket, so each early failure has to close it here,
    // unless the caller kept ownership.
    if (!cfg.KeepSocket) (void)pc->Close();
    co_return Fail(Wrap(ErrNotImplemented, "install a congestion controller"));
  }
  auto sender = std::make_shared<engine::Sender>(pc);
  auto c = engine::ConnImpl::NewClient(sender, remote, cfg);
  if (!c) {
    if (!cfg.KeepSocket) (void)pc->Close();
    co_return Fail(c.error());
  }
  engine::ConnImplPtr conn = *c;
  auto ex = pc->GetExecutor();
  // Both loops must run before the wait below: the handshake needs incoming packets read and
  // timers served.
  common::task::Spawn(ex, conn->ReadLoop(conn), "quic read");
  common::task::Spawn(ex, conn->TimerLoop(conn), "quic timer");
  // The handshake's own limit; ngtcp2 enforces it too, this also covers a silent peer.
  auto [hctx, cancel] = Context::WithTimeout(ctx, cfg.HandshakeTimeout);
  // With Allow0RTT the wait may end before the handshake does; hctx ends at the caller's deadline
  // or the handshake limit, whichever comes first.
  auto st = co_await conn->WaitHandshake(hctx, cfg.Allow0RTT);
  cancel();
  if (!st) {
    (void)conn->CloseWithError(0, {});
    co_return Fail(st.error());
  }
  // An empty protocol counts as a failure only once the handshake is complete; an early 0-RTT
  // return may not have one yet. A caller that offered no protocols skips the check.
  if (!cfg.NextProtos.empty() && conn->State().HandshakeComplete && conn->State().NegotiatedProtocol.empty()) {
    (void)conn->CloseWithError(0, {});
    co_return Fail(Wrap(ErrHandshakeFailed, "no application protocol"));
  }
  co_return ConnectionPtr(std::make_shared<clientHandle>(conn));
}

}  // namespace core::transport::quic
