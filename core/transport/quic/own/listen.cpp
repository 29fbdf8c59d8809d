// Accepting connections on one socket: packets go to the connection their destination id
// names; a client's first Initial of an unknown id starts a connection; a short-header packet of
// an unknown id gets a stateless reset, so that the client of a forgotten connection learns it.
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <gnutls/crypto.h>

#include <openssl/hmac.h>

#include <cstring>
#include <map>
#include <set>

#include "core/common/crypto/hash.hpp"
#include "core/transport/quic/own/conn.hpp"
#include "core/transport/quic/own/dial.hpp"

namespace core::transport::quic::own {

namespace {

namespace asio = boost::asio;
namespace errors = common::errors;

constexpr size_t kAcceptQueue = 64;
constexpr size_t kMaxConnections = 1024;  // a flood of first packets stops here
constexpr size_t kMinInitial = 1200;
constexpr auto kTokenLifetime = std::chrono::seconds(10);
// A token our server hands out for later connections (NEW_TOKEN) proves the address for longer.
constexpr auto kNewTokenLifetime = std::chrono::hours(24);
constexpr uint8_t kRetryToken = 'R', kNewToken = 'N';

std::string key(std::span<const uint8_t> id) {
  return std::string(reinterpret_cast<const char*>(id.data()), id.size());
}

class ListenerImpl final : public Listener, public std::enable_shared_from_this<ListenerImpl> {
 public:
  ListenerImpl(net::PacketConnPtr pc, ServerConfig cfg, std::shared_ptr<Credentials> cred)
      : pc_(pc),
        sender_(std::make_shared<Sender>(pc, true)),
        cfg_(std::move(cfg)),
        cred_(std::move(cred)),
        secret_(cfg_.StatelessResetKey) {
    if (secret_.empty()) {
      secret_.resize(32);
      gnutls_rnd(GNUTLS_RND_RANDOM, secret_.data(), secret_.size());
    }
  }

  void Start() { common::task::Spawn(pc_->GetExecutor(), readLoop(shared_from_this()), "quic listener"); }

  Task<Result<ConnectionPtr>> Accept(Context ctx) override {
    auto keep = shared_from_this();
    std::unique_lock lk(ready_.Mutex());
    for (;;) {
      if (!queue_.empty()) {
        auto c = std::move(queue_.front());
        queue_.pop_front();
        co_return ConnectionPtr(c);
      }
      if (closed_) co_return Fail(errors::ErrClosed);
      if (auto e = ctx.Err()) co_return Fail(*e);
      auto ex = co_await asio::this_coro::executor;
      boost::system::error_code ec;
      {
        common::task::CancelSlot cancel(ctx, ex);
        auto token = asio::bind_cancellation_slot(cancel.Slot(), asio::as_tuple(asio::use_awaitable));
        std::tie(ec) = co_await ready_.Wait(lk, ctx.Deadline(), token);
      }
      lk.lock();
      if (auto e = ctx.Err()) co_return Fail(*e);
      if (ec) co_return Fail(errors::FromErrorCode(ec));
    }
  }

  Status Close() override {
    std::set<ConnPtr> conns;
    {
      std::lock_guard l(ready_.Mutex());
      if (closed_) return {};
      closed_ = true;
      conns.swap(conns_);
      queue_.clear();
      ready_.WakeAll();
    }
    for (auto& c : conns) (void)c->CloseWithError(0, {});
    sender_->CloseWhenDrained();
    return {};
  }

  net::Addr Addr() const override { return pc_->LocalAddr(); }

 private:
  Task<void> readLoop([[maybe_unused]] std::shared_ptr<ListenerImpl> keep) {
    if (sender_->Batch()) {
      co_await readBatches();
      co_return;
    }
    std::vector<uint8_t> buf(2048);
    for (;;) {
      auto r = co_await pc_->ReadFrom(buf);
      if (!r) {
        if (r.error() == errors::ErrClosed) co_return;
        std::lock_guard l(ready_.Mutex());
        if (closed_) co_return;
        continue;
      }
      if (r->first >= buf.size()) continue;  // larger than any packet we allow: cut short
      dispatch(std::span<uint8_t>(buf.data(), r->first), r->second);
      sender_->SendQueued();
    }
  }

  // Many datagrams per read; a client's run that goes to one connection is handed over whole.
  Task<void> readBatches() {
    RecvBatch b;
    for (;;) {
      auto r = co_await sender_->Batch()->Read(b);
      if (!r) {
        if (r.error() == errors::ErrClosed) co_return;
        std::lock_guard l(ready_.Mutex());
        if (closed_) co_return;
        continue;
      }
      for (size_t i = 0; i < b.n; ++i) {
        const auto& m = b[i];
        if (m.segment >= 2048) continue;  // larger than any packet we allow
        const auto from = net::AddrPort::From(m.from);
        auto data = b.Data(m);
        ConnPtr run;
        size_t runStart = 0;
        for (size_t at = 0; at < data.size(); at += m.segment) {
          auto pkt = data.subspan(at, std::min(m.segment, data.size() - at));
          ConnPtr c = route(pkt, from);
          if (run && c != run) {
            run->ReceiveRun(data.subspan(runStart, at - runStart), m.segment);
            run = nullptr;
          }
          if (c && !run) {
            run = c;
            runStart = at;
          }
        }
        if (run) run->ReceiveRun(data.subspan(runStart), m.segment);
      }
      b.Release();
      // What the connections answered to this read goes out together, outside their locks.
      sender_->SendQueued();
    }
  }

  void dispatch(std::span<uint8_t> pkt, const net::AddrPort& from) {
    if (auto c = route(pkt, from)) c->Receive(pkt, from);
  }

  // The connection a datagram goes to (started for a client's first Initial), or nothing when
  // it was answered here (a Retry, a reset, version negotiation) or dropped.
  ConnPtr route(std::span<uint8_t> pkt, const net::AddrPort& from) {
    if (pkt.size() < 1 + kCIDLen) return nullptr;
    const bool isLong = pkt[0] & 0x80;
    std::span<const uint8_t> dcid, scid, token;
    wire::Reader r(pkt);
    if (isLong) {
      r.U8();
      const uint64_t version = r.Uint(4);
      const uint8_t dl = r.U8();
      dcid = r.Bytes(dl);
      const uint8_t sl = r.U8();
      scid = r.Bytes(sl);
      if (!r.Ok() || dl > 20 || sl > 20) return nullptr;
      if (version != 1) {
        if (version != 0 && pkt.size() >= kMinInitial) versionNegotiation(dcid, scid, from);
        return nullptr;
      }
      if (((pkt[0] >> 4) & 3) == 0) {
        const uint64_t tl = r.Varint();
        token = r.Bytes(tl);
        if (!r.Ok()) return nullptr;
      }
    } else {
      dcid = pkt.subspan(1, kCIDLen);
    }
    ConnPtr conn;
    {
      std::lock_guard l(ready_.Mutex());
      if (closed_) return nullptr;
      if (auto it = byCID_.find(key(dcid)); it != byCID_.end()) conn = it->second;
    }
    if (!conn) {
      if (!isLong) {
        statelessReset(dcid, pkt.size(), from);
        return nullptr;
      }
      // Only a client's Initial, in a full-size datagram, with an id of at least 8 bytes.
      if (((pkt[0] >> 4) & 3) != 0 || pkt.size() < kMinInitial || dcid.size() < 8) return nullptr;
      // A token of ours proves the client's address: a Retry's, or one from an earlier
      // connection (NEW_TOKEN). Without one, and when addresses must be proven, no state: a
      // Retry with a token bound to the address.
      std::optional<CID> odcid;
      const bool validated = checkToken(token, dcid, from, odcid);
      if (cfg_.RequireAddressValidation && !validated) {
        retry(dcid, scid, from);
        return nullptr;
      }
      conn = start(CID(dcid.begin(), dcid.end()), CID(scid.begin(), scid.end()), from, odcid, validated);
      if (!conn) return nullptr;
    }
    return conn;
  }

  ConnPtr start(const CID& dcid, const CID& scid, const net::AddrPort& from, std::optional<CID> odcid, bool validated) {
    {
      std::lock_guard l(ready_.Mutex());
      if (conns_.size() >= kMaxConnections) return nullptr;
    }
    std::weak_ptr<ListenerImpl> weak = weak_from_this();
    Conn::Hooks hooks;
    hooks.Ended = [weak](const ConnPtr& c) {
      if (auto l = weak.lock()) {
        std::lock_guard g(l->ready_.Mutex());
        std::erase_if(l->byCID_, [&](const auto& e) { return e.second == c; });
        l->conns_.erase(c);
      }
    };
    hooks.NewToken = [weak](const net::AddrPort& to) {
      auto l = weak.lock();
      return l ? l->newToken(to) : std::vector<uint8_t>();
    };
    Conn::Options o;
    o.server = true;
    o.alpn = cfg_.NextProtos;
    o.idleTimeout = cfg_.MaxIdleTimeout;
    o.keepAlive = cfg_.KeepAlivePeriod;
    o.handshakeTimeout = cfg_.HandshakeTimeout;
    o.datagrams = cfg_.EnableDatagrams;
    o.transport = cfg_.Transport;
    o.cred = cred_;
    o.resetSecret = secret_;
    o.allow0RTT = cfg_.Allow0RTT;
    auto c = Conn::NewServer(sender_, from, std::move(o), dcid, scid, std::move(hooks), std::move(odcid), validated);
    if (!c) return nullptr;
    ConnPtr conn = *c;
    {
      std::lock_guard l(ready_.Mutex());
      // The client's chosen id routes its first packets until it learns ours.
      byCID_[key(dcid)] = conn;
      byCID_[key(conn->SourceCID())] = conn;
      conns_.insert(conn);
      if (cfg_.EarlyAccept && queue_.size() < kAcceptQueue) {
        queue_.push_back(conn);
        ready_.WakeAll();
      }
    }
    common::task::Spawn(pc_->GetExecutor(), conn->TimerLoop(conn), "quic server timer");
    common::task::Spawn(pc_->GetExecutor(), handshake(shared_from_this(), conn), "quic server handshake");
    return conn;
  }

  Task<void> handshake([[maybe_unused]] std::shared_ptr<ListenerImpl> keep, ConnPtr conn) {
    const auto limit = cfg_.HandshakeTimeout.count() > 0 ? cfg_.HandshakeTimeout : std::chrono::seconds(10);
    auto [ctx, cancel] = Context::WithTimeout(Context::Background(), limit);
    auto st = co_await conn->WaitHandshake(ctx, false);
    cancel();
    if (!st) {
      (void)conn->CloseWithError(0, {});
      co_return;
    }
    if (cfg_.EarlyAccept) co_return;
    {
      std::lock_guard l(ready_.Mutex());
      if (!closed_ && queue_.size() < kAcceptQueue) {
        queue_.push_back(conn);
        ready_.WakeAll();
        co_return;
      }
    }
    // Outside the listener's lock: a connection that ends takes its own lock first and then
    // the listener's (to leave the maps).
    (void)conn->CloseWithError(0, {});
  }

  // Tokens, each a kind byte, its fields and a MAC over them and the client's address. A Retry's:
  // expiry (8 bytes, ms since the epoch of the steady clock), the original id (length and bytes)
  // and the Retry's id (length and bytes), bound to the address and port. A NEW_TOKEN's: expiry
  // (8 bytes, ms since the Unix epoch: it may outlive a restart), bound to the address alone (a
  // later connection comes from another port).
  std::array<uint8_t, 16> tokenMAC(std::span<const uint8_t> body, const net::AddrPort& from, bool withPort) const {
    std::vector<uint8_t> in(body.begin(), body.end());
    const auto addr = net::Unmap(from.addr).to_string();
    in.insert(in.end(), addr.begin(), addr.end());
    if (withPort) {
      in.push_back(static_cast<uint8_t>(from.port >> 8));
      in.push_back(static_cast<uint8_t>(from.port));
    }
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    HMAC(EVP_sha256(), secret_.data(), static_cast<int>(secret_.size()), in.data(), in.size(), out, &n);
    std::array<uint8_t, 16> mac{};
    std::memcpy(mac.data(), out, 16);
    return mac;
  }

  static uint64_t msSince(auto epochNow) {
    return static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(epochNow.time_since_epoch()).count());
  }

  std::vector<uint8_t> newToken(const net::AddrPort& to) const {
    std::vector<uint8_t> out(1 + 8 + 16);
    wire::Writer w(out);
    w.U8(kNewToken);
    w.Uint(msSince(std::chrono::system_clock::now() + kNewTokenLifetime), 8);
    const auto mac = tokenMAC(std::span<const uint8_t>(out.data(), 9), to, false);
    std::memcpy(out.data() + 9, mac.data(), mac.size());
    return out;
  }

  // True when token is a valid one of ours for this client; odcid then holds a Retry's
  // original id.
  bool checkToken(std::span<const uint8_t> token, std::span<const uint8_t> dcid, const net::AddrPort& from,
                  std::optional<CID>& odcid) const {
    if (token.size() < 1 + 8 + 16 || (token[0] != kRetryToken && token[0] != kNewToken)) return false;
    const bool retryToken = token[0] == kRetryToken;
    const auto body = token.subspan(0, token.size() - 16);
    const auto mac = tokenMAC(body, from, retryToken);
    if (CRYPTO_memcmp(mac.data(), token.data() + body.size(), 16) != 0) return false;
    wire::Reader r(body);
    r.U8();
    const uint64_t expiry = r.Uint(8);
    if (!retryToken) {
      return r.Ok() && r.Empty() && msSince(std::chrono::system_clock::now()) <= expiry;
    }
    const uint8_t ol = r.U8();
    auto original = r.Bytes(ol);
    const uint8_t rl = r.U8();
    auto rscid = r.Bytes(rl);
    if (!r.Ok() || !r.Empty()) return false;
    if (msSince(std::chrono::steady_clock::now()) > expiry ||
        !std::equal(rscid.begin(), rscid.end(), dcid.begin(), dcid.end())) {
      return false;
    }
    odcid = CID(original.begin(), original.end());
    return true;
  }

  void retry(std::span<const uint8_t> dcid, std::span<const uint8_t> scid, const net::AddrPort& from) {
    CID rscid(kCIDLen);
    gnutls_rnd(GNUTLS_RND_NONCE, rscid.data(), rscid.size());
    std::array<uint8_t, 96> body;
    wire::Writer tb(body);
    tb.U8(kRetryToken);
    tb.Uint(msSince(std::chrono::steady_clock::now() + kTokenLifetime), 8);
    tb.U8(static_cast<uint8_t>(dcid.size()));
    tb.Bytes(dcid);
    tb.U8(static_cast<uint8_t>(rscid.size()));
    tb.Bytes(rscid);
    const auto mac = tokenMAC(std::span(body.data(), tb.Len()), from, true);
    tb.Bytes(mac);
    if (!tb.Ok()) return;
    std::array<uint8_t, 256> out;
    wire::Writer w(out);
    uint8_t b = 0;
    gnutls_rnd(GNUTLS_RND_NONCE, &b, 1);
    w.U8(static_cast<uint8_t>(0xf0 | (b & 0x0f)));
    w.Uint(1, 4);
    w.U8(static_cast<uint8_t>(scid.size()));
    w.Bytes(scid);
    w.U8(static_cast<uint8_t>(rscid.size()));
    w.Bytes(rscid);
    w.Bytes(std::span(body.data(), tb.Len()));
    if (!w.Ok()) return;
    auto tag = wire::RetryIntegrityTag(dcid, std::span(out.data(), w.Len()));
    if (!tag) return;
    w.Bytes(*tag);
    if (w.Ok()) sender_->Push(out.data(), w.Len(), from);
  }

  void statelessReset(std::span<const uint8_t> dcid, size_t size, const net::AddrPort& from) {
    // A reset is smaller than what triggered it, so two endpoints never answer each other forever.
    if (size < 43) return;
    std::vector<uint8_t> material(secret_);
    material.insert(material.end(), dcid.begin(), dcid.end());
    const auto digest = common::crypto::SHA256(material);
    std::array<uint8_t, 64> out;
    const size_t n = std::min<size_t>(out.size(), size - 1);
    gnutls_rnd(GNUTLS_RND_NONCE, out.data(), n - 16);
    out[0] = static_cast<uint8_t>(0x40 | (out[0] & 0x3f));
    std::copy_n(digest.begin(), 16, out.begin() + static_cast<std::ptrdiff_t>(n - 16));
    sender_->Push(out.data(), n, from);
  }

  void versionNegotiation(std::span<const uint8_t> dcid, std::span<const uint8_t> scid, const net::AddrPort& from) {
    std::array<uint8_t, 64> out;
    wire::Writer w(out);
    uint8_t b = 0;
    gnutls_rnd(GNUTLS_RND_NONCE, &b, 1);
    w.U8(0x80 | b);
    w.Uint(0, 4);
    w.U8(static_cast<uint8_t>(scid.size()));
    w.Bytes(scid);
    w.U8(static_cast<uint8_t>(dcid.size()));
    w.Bytes(dcid);
    w.Uint(1, 4);
    if (w.Ok()) sender_->Push(out.data(), w.Len(), from);
  }

  net::PacketConnPtr pc_;
  std::shared_ptr<Sender> sender_;
  ServerConfig cfg_;
  std::shared_ptr<Credentials> cred_;
  std::vector<uint8_t> secret_;
  common::task::WaitList ready_;  // its mutex guards everything below
  std::deque<ConnPtr> queue_;
  std::map<std::string, ConnPtr> byCID_;
  std::set<ConnPtr> conns_;
  bool closed_ = false;
};

}  // namespace

Result<ListenerPtr> Listen(net::PacketConnPtr pc, ServerConfig cfg) {
  if (cfg.MaxIdleTimeout.count() <= 0) cfg.MaxIdleTimeout = std::chrono::seconds(30);
  auto cred = ServerCredentials(cfg);
  if (!cred) {
    (void)pc->Close();
    return Fail(cred.error());
  }
  auto l = std::make_shared<ListenerImpl>(std::move(pc), std::move(cfg), *cred);
  l->Start();
  return ListenerPtr(l);
}

}  // namespace core::transport::quic::own
