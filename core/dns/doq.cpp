/*
 * Carries DNS queries over one shared QUIC connection, with a new stream for each query. An
 * exchange zeroes the id, takes the stored connection or dials one, writes the length-prefixed
 * message, reads the reply and puts the id back. Errors that a reused connection can cause lead to
 * a close, a new dial and another attempt within the same time limit. connMu_ is held for pointer
 * swaps only, while dialMu_ spans a whole dial so that concurrent callers end up on one
 * connection.
 */
#include "core/dns/doq.hpp"

#include <mutex>

#include "core/common/format/format.hpp"
#include "core/common/pool/pool.hpp"
#include "core/common/task/mutex.hpp"
#include "core/dns/doh_h3.hpp"
#include "core/log/log.hpp"

namespace core::dns {

namespace net = common::net;
namespace quic = transport::quic;
namespace task = common::task;

quic::Config NewQUICConfig() {
  quic::Config cfg;
  cfg.KeepAlivePeriod = std::chrono::seconds(20);
  cfg.Tokens = quic::NewTokenStore(1, 10);
  cfg.Sessions = std::make_shared<quic::SessionCache>(1);
  return cfg;
}

namespace {

constexpr size_t kMaxMessage = 65535;

class doqClient final : public Client, public std::enable_shared_from_this<doqClient> {
 public:
  doqClient(ResolverPtr r, std::string addr, std::string proxyAdapter, Duration timeout)
      : quicConfig_(NewQUICConfig()),
        addr_(std::move(addr)),
        proxyAdapter_(std::move(proxyAdapter)),
        r_(std::move(r)),
        timeout_(timeout) {}
  ~doqClient() override { (void)Close(); }

  std::string Address() override { return addr_; }

  Task<Result<Msg>> ExchangeContext(Context ctx, Msg q) override {
    // Keeps the client alive while the coroutine is suspended, even if the caller drops its last
    // pointer in the meantime.
    auto keep = shared_from_this();
    // The query goes out with id 0 (RFC 9250); the caller's id comes back on the answer.
    const uint16_t id = q.Id();
    q.SetId(0);
    auto [tctx, cancel] = Context::WithTimeout(ctx, timeout_);
    // Sampled before the exchange, because exchangeQUIC stores a connection itself and a fresh one
    // would then look reused.
    const bool hadConnection = hasConnection();
    auto reply = co_await exchangeQUIC(tctx, q);
    // Only a reused connection may have gone stale; a fresh one that fails is the answer.
    for (int retries = 0; hadConnection && !reply && IsQUICRetryError(reply.error()) && retries < 2; ++retries) {
      log::Debugln("re-creating the QUIC connection and retrying due to %v", reply.error());
      closeConnWithError(reply.error());
      reply = co_await exchangeQUIC(tctx, q);
    }
    cancel();
    if (!reply) {
      // Drops the stored connection after the final failure, so the next query dials again.
      closeConnWithError(reply.error());
      co_return Fail(reply.error());
    }
    reply->SetId(id);
    co_return reply;
  }

  Status Close() {
    quic::ConnectionPtr c;
    {
      std::lock_guard l(connMu_);
      // The pointer is taken out under the lock and closed after it is released; a second Close
      // finds null and succeeds.
      c = std::exchange(conn_, nullptr);
    }
    if (c) return c->CloseWithError(0, {});
    return {};
  }

 private:
  bool hasConnection() {
    std::lock_guard l(connMu_);
    return conn_ != nullptr;
  }

  Task<Result<Msg>> exchangeQUIC(Context ctx, const Msg& q) {
    auto conn = co_await getConnection(ctx, true);
    if (!conn) co_return Fail(conn.error());
    auto packed = q.Pack();
    if (!packed) co_return Fail(Errorf("failed to pack DNS message for DoQ: %w", packed.error()));
    // The length prefix has two bytes, so 65535 is the largest size it can express.
    if (packed->size() > kMaxMessage) co_return Fail(Error("failed to pack DNS message for DoQ: message too large"));
    auto stream = co_await openStream(ctx, *conn);
    if (!stream) co_return Fail(stream.error());
    quic::StreamPtr s = *stream;
    // The two-byte length and the message in one write, then the end of our side.
    std::vector<uint8_t> wire(2 + packed->size());
    // High byte first: a 300-byte message (0x012C) gives 0x01, 0x2C and a 302-byte write.
    wire[0] = static_cast<uint8_t>(packed->size() >> 8);
    wire[1] = static_cast<uint8_t>(packed->size());
    std::copy(packed->begin(), packed->end(), wire.begin() + 2);
    auto w = co_await task::WithContext(ctx, s->Write(wire));
    if (!w) {
      s->CancelWrite(0);
      (void)s->Close();
      co_return Fail(Errorf("failed to write to a QUIC stream: %w", w.error()));
    }
    (void)s->CloseWrite();
    auto reply = co_await readMsg(ctx, s);
    (void)s->Close();
    co_return reply;
  }

  // The stored connection (reuse allowed), else a new one that replaces it. The replaced one is
  // closed, so that no connection is left behind by concurrent callers.
  Task<Result<quic::ConnectionPtr>> getConnection(Context ctx, bool reuse) {
    if (reuse) {
      std::lock_guard l(connMu_);
      if (conn_) co_return conn_;
    }
    // Openers take turns; one that finds a live connection stored meanwhile uses it.
    auto turn = co_await dialMu_.Lock(ctx.Deadline());
    if (!turn) co_return Fail(turn.error());
    quic::ConnectionPtr stale;
    {
      std::lock_guard l(connMu_);
      // Without reuse, a connection other than the refused one is still accepted. If two callers
      // are refused by the same connection, the first dials a replacement and the second, once it
      // gets its turn, shares it.
      if (conn_ && !conn_->Err() && (reuse || conn_ != lastRefused_)) co_return conn_;
      stale = std::exchange(conn_, nullptr);
    }
    if (stale) (void)stale->CloseWithError(0, {});
    auto fresh = co_await openConnection(ctx);
    if (!fresh) co_return Fail(fresh.error());
    quic::ConnectionPtr replaced;
    {
      // connMu_ is not held during the dial, so Close and hasConnection need not wait for the
      // handshake.
      std::lock_guard l(connMu_);
      replaced = std::exchange(conn_, *fresh);
    }
    if (replaced && replaced != *fresh) (void)replaced->CloseWithError(0, {});
    co_return *fresh;
  }

  // Gives a connection that opens no stream one replacement; a failure on the second connection
  // goes to the caller.
  Task<Result<quic::StreamPtr>> openStream(Context ctx, quic::ConnectionPtr conn) {
    auto s = co_await conn->OpenStream(ctx);
    if (s) co_return s;
    {
      std::lock_guard l(connMu_);
      // Must be recorded before getConnection runs, which compares the stored connection with it.
      lastRefused_ = conn;
    }
    auto fresh = co_await getConnection(ctx, false);
    if (!fresh) co_return Fail(fresh.error());
    co_return co_await (*fresh)->OpenStream(ctx);
  }

  Task<Result<quic::ConnectionPtr>> openConnection(Context ctx) {
    // Where the server is: the dial resolves the host (through the proxy when there is one).
    DialHandler dial = GetDialHandler(r_, proxyAdapter_, {});
    // This packet connection serves only to learn the remote address and is closed at once; the
    // QUIC traffic uses the socket from ListenPacket below.
    auto probe = co_await dial(ctx, "udp", addr_);
    if (!probe) co_return Fail(Errorf("failed to open a QUIC connection: %w", probe.error()));
    const auto remote = (*probe)->RemoteAddr();
    (void)(*probe)->Close();
    if (!remote.ip) co_return Fail(Sprintf("failed to open a QUIC connection: no address for %s", addr_));
    const net::AddrPort to = *remote.ip;
    auto pc = co_await ListenPacket(ctx, proxyAdapter_, "udp", to.String(), r_, {});
    if (!pc) co_return Fail(pc.error());
    auto hp = net::SplitHostPort(addr_);
    quic::Config cfg;
    {
      std::lock_guard l(configMu_);
      // Works on a copy, so the per-dial fields leave quicConfig_ alone and a concurrent token
      // store swap cannot race with the dial.
      cfg = quicConfig_;
    }
    cfg.NextProtos = {"doq"};
    // The server name is the host as configured, not the resolved address, so the handshake uses
    // the name the user wrote.
    cfg.ServerName = hp ? hp->first : addr_;
    cfg.Allow0RTT = false;
    auto c = co_await quic::Dial(ctx, *pc, to, cfg);
    if (!c) co_return Fail(Errorf("opening quic connection to %s: %w", addr_, c.error()));
    co_return *c;
  }

  // Closes the stored connection with code 1, where an ordinary Close uses 0. A 0-RTT rejection
  // also swaps in an empty token store, so the next dial does not present the old tokens.
  void closeConnWithError(const Error& err) {
    if (err == quic::Err0RTTRejected) {
      std::lock_guard l(configMu_);
      quicConfig_.Tokens = quic::NewTokenStore(1, 10);
    }
    quic::ConnectionPtr c;
    {
      std::lock_guard l(connMu_);
      c = std::exchange(conn_, nullptr);
    }
    if (!c) return;
    if (auto st = c->CloseWithError(1, {}); !st) log::Errorln("failed to close the conn: %v", st.error());
  }

  Task<Result<Msg>> readMsg(Context ctx, quic::StreamPtr s) {
    auto buf = common::pool::Get(kMaxMessage);
    uint8_t prefix[2];
    auto st = co_await task::WithContext(ctx, readFull(s, std::span<uint8_t>(prefix, 2)));
    if (!st) co_return Fail(Errorf("reading response from %s: %w", addr_, st.error()));
    // Two bytes give at most 65535, which is kMaxMessage, so body fits in the pooled buffer. For
    // example, 0x01 0x2C reads 300 bytes.
    const size_t n = (size_t{prefix[0]} << 8) | prefix[1];
    auto body = std::span<uint8_t>(buf.data(), n);
    st = co_await task::WithContext(ctx, readFull(s, body));
    if (!st) co_return Fail(Errorf("reading response from %s: %w", addr_, st.error()));
    auto m = Msg::Unpack(body);
    if (!m) co_return Fail(Errorf("unpacking response from %s: %w", addr_, m.error()));
    co_return std::move(*m);
  }

  // Takes the stream by value to keep it alive while suspended; buf is only a view, so the
  // caller's storage must outlive the read.
  static Task<Result<bool>> readFull(quic::StreamPtr s, std::span<uint8_t> buf) {
    auto st = co_await net::ReadFull(*s, buf);
    if (!st) co_return Fail(st.error());
    co_return true;
  }

  // Guards quicConfig_, whose token store can be replaced while another exchange is dialing.
  std::mutex configMu_;
  quic::Config quicConfig_;
  // Guards conn_ and lastRefused_. Where both are needed it is taken after dialMu_, and it is not
  // held across a co_await.
  std::mutex connMu_;
  quic::ConnectionPtr conn_;
  quic::ConnectionPtr lastRefused_;  // a connection that could not open a stream
  // An async mutex because it stays locked across the awaits of a dial, where a std::mutex would
  // block the thread.
  task::AsyncMutex dialMu_;
  std::string addr_;
  std::string proxyAdapter_;
  ResolverPtr r_;
  Duration timeout_;
};

}  // namespace

ClientPtr NewDoQ(ResolverPtr r, std::string addr, std::string proxyAdapter, Duration timeout) {
  return std::make_shared<doqClient>(std::move(r), std::move(addr), std::move(proxyAdapter), timeout);
}

}  // namespace core::dns
