// The HTTP/3 side of DNS over HTTPS on the core's QUIC layer and its HTTP/3 client.
#include "core/dns/doh_h3.hpp"

#include <mutex>

#include "core/common/format/format.hpp"
#include "core/common/task/mutex.hpp"
#include "core/dns/doq.hpp"
#include "core/transport/http3/conn.hpp"

namespace core::dns {

namespace net = common::net;
namespace quic = transport::quic;
namespace http3 = transport::http3;
namespace errors = common::errors;

// The header only forward-declares this type, so other code can hold and pass a QUICConfigPtr but
// cannot read or change the settings inside.
struct QUICConfig {
  quic::Config Base;
};

QUICConfigPtr NewDoHQUICConfig() { return std::make_shared<const QUICConfig>(QUICConfig{NewQUICConfig()}); }

// Works on a copy because the shared settings are const: holders of the old pointer keep the old
// token store. A null config starts from the defaults.
QUICConfigPtr WithNewTokenStore(const QUICConfigPtr& config) {
  QUICConfig next = config ? *config : QUICConfig{NewQUICConfig()};
  next.Base.Tokens = quic::NewTokenStore(1, 10);
  return std::make_shared<const QUICConfig>(std::move(next));
}

// A close counts only when its code is present and equal to 0; an application close with code 7,
// say, does not pass that test.
bool IsQUICRetryError(const Error& e) {
  if (e == quic::ErrIdleTimeout || e == quic::ErrStatelessReset || e == quic::Err0RTTRejected) return true;
  if (auto code = quic::ApplicationErrorCode(e); code && *code == 0) return true;
  if (auto code = quic::TransportErrorCode(e); code && *code == 0) return true;
  return false;
}

bool IsZeroRTTRejected(const Error& e) { return e == quic::Err0RTTRejected; }

namespace {

// Dials the target: a local packet socket through the client's route, then QUIC with ALPN h3.
Task<Result<quic::ConnectionPtr>> dialTarget(Context ctx, H3Target target, bool early) {
  auto to = net::ParseAddrPort(target.Address);
  if (!to) co_return Fail(to.error());
  if (!target.ListenPacket) co_return Fail(Error("http3: no packet socket"));
  auto pc = co_await target.ListenPacket(ctx, target.Address);
  if (!pc) co_return Fail(pc.error());
  // A copy, so the per-target fields set below never reach the settings shared through
  // target.QUIC.
  quic::Config cfg = target.QUIC ? target.QUIC->Base : NewQUICConfig();
  cfg.NextProtos = {"h3"};
  cfg.ServerName = target.ServerName;
  cfg.RootCAs = target.Roots;
  if (!target.SessionCache) cfg.Sessions = nullptr;
  // Early data needs both flags: with early true but SessionCache false this stays false, matching
  // the session store cleared above.
  cfg.Allow0RTT = early && target.SessionCache;
  co_return co_await quic::Dial(ctx, *pc, *to, cfg);
}

// mu_ guards conn_ and closed_ and is never held across a co_await; dialMu_ is held across a whole
// dial. Instances must be owned by a shared_ptr, since RoundTrip calls shared_from_this().
class h3Transport final : public DoHTransport, public std::enable_shared_from_this<h3Transport> {
 public:
  explicit h3Transport(H3Target target) : target_(std::move(target)) {}
  ~h3Transport() override { (void)Close(); }

  Task<Result<DoHResponse>> RoundTrip(Context ctx, DoHRequest req) override {
    // Keeps the transport alive until this coroutine ends, even if its last outside owner lets go
    // meanwhile.
    auto keep = shared_from_this();
    auto [tctx, cancel] = Context::WithTimeout(ctx, target_.Timeout);
    auto resp = co_await roundTrip(tctx, std::move(req));
    // Must be read before cancel(), which ends tctx itself and would make any failure look like a
    // time-out. With a 5 s Timeout and a caller limit of 2 s, ctx ends first and the original
    // error is passed on.
    const bool ownLimit = !resp && !ctx.Err() && tctx.Err();
    cancel();
    if (ownLimit) co_return Fail(Errorf("request timed out: %w", errors::ErrTimeout));
    co_return resp;
  }

  Status Close() override {
    http3::ClientConnPtr c;
    {
      std::lock_guard l(mu_);
      closed_ = true;
      // Emptying conn_ under the lock means a second Close finds null and returns success.
      c = std::exchange(conn_, nullptr);
    }
    if (c) return c->Close();
    return {};
  }

  bool IsHTTP3() const override { return true; }

 private:
  Task<Result<DoHResponse>> roundTrip(Context ctx, DoHRequest req) {
    // A cached connection first; a new one only when none is cached (or it has ended).
    auto conn = co_await connection(ctx, req.Method == "GET_0RTT");
    if (!conn) co_return Fail(conn.error());
    http3::Request r;
    // "GET_0RTT" only permits early data if a connection has to be dialled; the request itself
    // always goes out as plain GET.
    r.Method = "GET";
    r.Authority = req.Authority.empty() ? target_.Authority : req.Authority;
    r.Path = req.Path;
    for (auto& [name, value] : req.Header) r.Headers.push_back({name, value});
    auto resp = co_await (*conn)->RoundTrip(ctx, std::move(r), kMaxDoHBody);
    if (!resp) {
      // An oversized body is returned as a response with status 0 and a failed Body, so RoundTrip
      // itself succeeds, unlike with other errors.
      if (resp.error() == http3::ErrBodyTooLarge) co_return DoHResponse{0, Fail(Error("response body too large"))};
      co_return Fail(resp.error());
    }
    DoHResponse out;
    out.Status = resp->Status;
    out.Body = std::string(resp->Body.begin(), resp->Body.end());
    co_return out;
  }

  Task<Result<http3::ClientConnPtr>> connection(Context ctx, bool early) {
    {
      std::lock_guard l(mu_);
      if (closed_) co_return Fail(errors::ErrClosed);
      if (conn_ && conn_->Usable()) co_return conn_;
    }
    // Openers take turns, so that concurrent round trips share the one new connection.
    auto turn = co_await dialMu_.Lock(ctx.Deadline());
    if (!turn) co_return Fail(turn.error());
    {
      // Checked again because things may have changed during the wait: if A and B both found no
      // connection, B gets here after A's dial and takes A's connection.
      std::lock_guard l(mu_);
      if (closed_) co_return Fail(errors::ErrClosed);
      if (conn_ && conn_->Usable()) co_return conn_;
    }
    auto q = co_await dialTarget(ctx, target_, early);
    if (!q) co_return Fail(q.error());
    auto c = co_await http3::NewClientConn(*q);
    if (!c) {
      (void)(*q)->CloseWithError(http3::kNoError, {});
      co_return Fail(c.error());
    }
    http3::ClientConnPtr replaced;
    {
      std::lock_guard l(mu_);
      // Close may have run during the dial, when mu_ was free. Storing the connection then would
      // leave it open in a closed transport.
      if (closed_) {
        (void)(*c)->Close();
        co_return Fail(errors::ErrClosed);
      }
      replaced = std::exchange(conn_, *c);
    }
    // The ended connection it replaces is closed, never left behind.
    if (replaced) (void)replaced->Close();
    co_return *c;
  }

  H3Target target_;
  common::task::AsyncMutex dialMu_;
  std::mutex mu_;
  http3::ClientConnPtr conn_;
  bool closed_ = false;
};

}  // namespace

// Passing early as false keeps 0-RTT off, and no HTTP request is sent.
Task<Status> ProbeQUIC(Context ctx, H3Target target) {
  auto c = co_await dialTarget(ctx, std::move(target), false);
  if (!c) co_return Fail(c.error());
  (void)(*c)->CloseWithError(0, {});
  co_return Status{};
}

// Rejects a malformed address up front; nothing is dialled until the first round trip.
Result<DoHTransportPtr> NewHTTP3Transport(H3Target target) {
  if (!net::ParseAddrPort(target.Address)) return Fail(Sprintf("http3: bad server address %s", target.Address));
  return DoHTransportPtr(std::make_shared<h3Transport>(std::move(target)));
}

}  // namespace core::dns
