/*
 * Dial fills in missing timeouts, maps the Config onto Conn options, starts a client connection on
 * the given socket and waits for its handshake. The first packets go out before the read and timer
 * loops are spawned, and those loops then drive the connection while Dial waits. A failure before
 * the connection exists closes the socket directly, unless KeepSocket is set; a later one goes
 * through the connection's own CloseWithError. On success the caller gets a forwarding handle
 * rather than the connection itself, so that dropping the handle ends the connection.
 */
#include "core/transport/quic/own/dial.hpp"

#include <fmt/format.h>
#include <openssl/x509.h>

#include "core/common/crypto/hash.hpp"
#include "core/transport/quic/own/conn.hpp"

namespace core::transport::quic::own {

namespace {

namespace errors = common::errors;

// What Dial hands out: the connection closes (application code 0) when the last holder lets
// it go, so a connection nobody holds never lives on through its keep-alives.
class clientHandle final : public Connection {
 public:
  explicit clientHandle(ConnPtr c) : c_(std::move(c)) {}
  ~clientHandle() override { (void)c_->CloseWithError(0, {}); }
  Task<Result<StreamPtr>> OpenStream(Context ctx) override { return c_->OpenStream(std::move(ctx)); }
  Task<Result<StreamPtr>> OpenUniStream(Context ctx) override { return c_->OpenUniStream(std::move(ctx)); }
  Result<StreamPtr> TryOpenStream() override { return c_->TryOpenStream(); }
  Result<StreamPtr> TryOpenUniStream() override { return c_->TryOpenUniStream(); }
  Task<Result<StreamPtr>> AcceptStream(Context ctx) override { return c_->AcceptStream(std::move(ctx)); }
  Task<Result<StreamPtr>> AcceptUniStream(Context ctx) override { return c_->AcceptUniStream(std::move(ctx)); }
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
  Status SetCongestionController(CongestionControllerPtr cc) override {
    return c_->SetCongestionController(std::move(cc));
  }

 private:
  ConnPtr c_;
};

// The checks a server's certificate passed, as a short text: whether it was verified, the pin,
// and the roots added for this connection.
std::string sessionScope(const Config& cfg) {
  // This first byte separates verified from unverified even when there is neither a pin nor an
  // added root to hash.
  std::vector<uint8_t> what{static_cast<uint8_t>(cfg.InsecureSkipVerify ? 'n' : 'v')};
  if (cfg.PinnedLeafSHA256) what.insert(what.end(), cfg.PinnedLeafSHA256->begin(), cfg.PinnedLeafSHA256->end());
  if (cfg.RootCAs) {
    // The certificates are hashed in the order Added() gives them, so the same roots in another
    // order make a different scope.
    for (const auto& cert : cfg.RootCAs->Added()) {
      unsigned char* der = nullptr;
      // With der null, i2d_X509 allocates the buffer itself, hence the OPENSSL_free below; a
      // certificate that fails to encode adds nothing to the scope.
      const int n = i2d_X509(cert.get(), &der);
      if (n <= 0) continue;
      what.insert(what.end(), der, der + n);
      OPENSSL_free(der);
    }
  }
  const auto digest = common::crypto::SHA256(what);
  // The first 8 bytes of the digest become 16 hex digits.
  return fmt::format("{:02x}", fmt::join(digest.begin(), digest.begin() + 8, ""));
}

}  // namespace

Task<Result<ConnectionPtr>> Dial(Context ctx, net::PacketConnPtr pc, net::AddrPort remote, Config cfg) {
  if (cfg.MaxIdleTimeout.count() <= 0) cfg.MaxIdleTimeout = std::chrono::seconds(30);
  if (cfg.HandshakeTimeout.count() <= 0) cfg.HandshakeTimeout = std::chrono::seconds(10);
  auto cred = ClientCredentials(cfg);
  if (!cred) {
    if (!cfg.KeepSocket) (void)pc->Close();
    co_return Fail(cred.error());
  }
  Conn::Options o;
  o.alpn = cfg.NextProtos;
  o.serverName = cfg.ServerName;
  o.verify = !cfg.InsecureSkipVerify;
  o.pin = cfg.PinnedLeafSHA256;
  o.idleTimeout = cfg.MaxIdleTimeout;
  // Capped at half the idle timeout, so this needs the default set above: with 30 s idle, a 20 s
  // period becomes 15 s. A period of zero or less leaves the option untouched.
  if (cfg.KeepAlivePeriod.count() > 0) o.keepAlive = std::min(cfg.KeepAlivePeriod, cfg.MaxIdleTimeout / 2);
  o.handshakeTimeout = cfg.HandshakeTimeout;
  o.datagrams = cfg.EnableDatagrams;
  o.keepSocket = cfg.KeepSocket;
  o.transport = cfg.Transport;
  o.cred = *cred;
  o.tokens = cfg.Tokens;
  o.sessions = cfg.Sessions;
  o.sessionScope = sessionScope(cfg);
  o.allow0RTT = cfg.Allow0RTT;
  auto sender = std::make_shared<Sender>(pc, !cfg.KeepSocket);
  auto c = Conn::NewClient(sender, remote, std::move(o));
  if (!c) {
    if (!cfg.KeepSocket) (void)pc->Close();
    co_return Fail(c.error());
  }
  ConnPtr conn = *c;
  conn->SendQueued();  // the first Initial
  auto ex = pc->GetExecutor();
  // Each loop takes its own reference, so the connection outlives this coroutine and would not end
  // just because the caller let go.
  common::task::Spawn(ex, conn->ReadLoop(conn), "quic read");
  common::task::Spawn(ex, conn->TimerLoop(conn), "quic timer");
  // Derived from the caller's context, so whichever limit comes first ends the wait.
  auto [hctx, cancel] = Context::WithTimeout(ctx, cfg.HandshakeTimeout);
  auto st = co_await conn->WaitHandshake(hctx, cfg.Allow0RTT);
  cancel();
  if (!st) {
    (void)conn->CloseWithError(0, {});
    // Our own limit ran out (not the caller's context): say so.
    if (!ctx.Err() && (st.error() == errors::ErrDeadlineExceeded || st.error() == errors::ErrTimeout)) {
      co_return Fail(ErrHandshakeTimeout);
    }
    // If the caller's context has ended, its error passes through unchanged: a 3 s deadline under
    // a 10 s handshake limit is not reported as ErrHandshakeTimeout.
    co_return Fail(st.error());
  }
  // The handle is made only here, which is why the failure path above has to close the connection
  // explicitly.
  co_return ConnectionPtr(std::make_shared<clientHandle>(conn));
}

}  // namespace core::transport::quic::own
