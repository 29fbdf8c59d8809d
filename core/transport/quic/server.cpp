/*
 * Serves incoming QUIC connections on one packet socket, on top of ngtcp2. A read loop hands each
 * datagram to dispatch, which finds the connection by destination id, creates one, replies with a
 * reset or drops the packet. Each new connection gets a timer task and a handshake task; once its
 * handshake completes it is queued, and Accept hands connections out in that order. The queue, the
 * maps and the closed flag share the mutex of one wait list. Connections lock that same mutex
 * through their hooks, so calls that may run a hook are made with it released.
 */
#include <map>
#include <set>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <gnutls/crypto.h>

#include "core/common/format/format.hpp"
#include "core/transport/quic/engine.hpp"
#include "core/transport/quic/own/dial.hpp"

namespace core::transport::quic {

namespace {

namespace asio = boost::asio;
namespace errors = common::errors;
using engine::ConnImpl;
using engine::ConnImplPtr;

// A short header carries no id length, so the decoder is told this one; ids issued to clients must
// have exactly 18 bytes or their packets would not be found.
constexpr size_t kCIDLen = 18;
constexpr size_t kAcceptQueue = 64;
constexpr size_t kMaxConnections = 1024;  // a flood of first packets stops here

std::string cidKey(const uint8_t* data, size_t n) { return std::string(reinterpret_cast<const char*>(data), n); }

// Accepts connections on one socket: packets go to the connection their destination id names;
// a first packet of an unknown id starts a connection, and a short-header packet of an unknown
// id is answered with a stateless reset, so that a client of a forgotten connection learns it.
class ListenerImpl final : public Listener, public std::enable_shared_from_this<ListenerImpl> {
 public:
  ListenerImpl(net::PacketConnPtr pc, ServerConfig cfg, std::shared_ptr<engine::Credentials> cred)
      : pc_(pc),
        sender_(std::make_shared<engine::Sender>(pc)),
        cfg_(std::move(cfg)),
        cred_(std::move(cred)),
        secret_(cfg_.StatelessResetKey) {
    // Without a configured key a random one is drawn, so reset tokens then match only ids issued
    // by this listener object.
    if (secret_.empty()) {
      secret_.resize(32);
      gnutls_rnd(GNUTLS_RND_RANDOM, secret_.data(), secret_.size());
    }
  }

  // The detached tasks get the listener as an argument, so that it lives from the moment a
  // task is made, not only from when it first runs.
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
      // Wait returns with lk released, so the lock is retaken before the queue is looked at again;
      // the loop rechecks because another Accept may have taken the connection.
      lk.lock();
      // A cancelled ctx also shows up in ec, so it is tested first to return the context's own
      // error.
      if (auto e = ctx.Err()) co_return Fail(*e);
      if (ec) co_return Fail(errors::FromErrorCode(ec));
    }
  }

  Status Close() override {
    std::set<ConnImplPtr> conns;
    {
      std::lock_guard l(ready_.Mutex());
      if (closed_) return {};
      closed_ = true;
      // Taken out under the lock and closed after it: closing can run the Ended hook, which takes
      // this mutex and erases from conns_, so doing it inside would deadlock or upset the
      // iteration.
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
    // One buffer serves every datagram and is overwritten by the next read, so the span given to
    // dispatch is valid only during that call.
    std::vector<uint8_t> buf(65536);
    for (;;) {
      auto r = co_await pc_->ReadFrom(buf);
      if (!r) {
        if (r.error() == errors::ErrClosed) co_return;
        std::lock_guard l(ready_.Mutex());
        if (closed_) co_return;
        continue;
      }
      dispatch(std::span<const uint8_t>(buf.data(), r->first), r->second);
    }
  }

  void dispatch(std::span<const uint8_t> pkt, const net::AddrPort& from) {
    ngtcp2_version_cid vc;
    if (ngtcp2_pkt_decode_version_cid(&vc, pkt.data(), pkt.size(), kCIDLen) != 0) return;
    ConnImplPtr conn;
    {
      std::lock_guard l(ready_.Mutex());
      if (closed_) return;
      if (auto it = byCID_.find(cidKey(vc.dcid, vc.dcidlen)); it != byCID_.end()) conn = it->second;
    }
    if (!conn) {
      if ((pkt[0] & 0x80) == 0) {
        statelessReset(vc, pkt.size(), from);
        return;
      }
      conn = start(pkt, from);
      if (!conn) return;
    }
    // The packet that created the connection is passed on here too, since start only reads its
    // header.
    conn->Receive(pkt, from);
  }

  ConnImplPtr start(std::span<const uint8_t> pkt, const net::AddrPort& from) {
    {
      std::lock_guard l(ready_.Mutex());
      // A full listener drops the packet without an answer; existing connections are unaffected,
      // as dispatch looks them up first.
      if (conns_.size() >= kMaxConnections) return nullptr;
    }
    ngtcp2_pkt_hd hd;
    if (ngtcp2_accept(&hd, pkt.data(), pkt.size()) != 0) return nullptr;
    // The connection is given these hooks and the listener stores the connection; a strong pointer
    // here would form a cycle that keeps both alive.
    std::weak_ptr<ListenerImpl> weak = weak_from_this();
    engine::ServerHooks hooks;
    hooks.ResetSecret = secret_;
    hooks.AddCID = [weak](const ngtcp2_cid& cid, const ConnImplPtr& c) {
      if (auto l = weak.lock()) {
        std::lock_guard g(l->ready_.Mutex());
        l->byCID_[cidKey(cid.data, cid.datalen)] = c;
      }
    };
    hooks.RemoveCID = [weak](const ngtcp2_cid& cid) {
      if (auto l = weak.lock()) {
        std::lock_guard g(l->ready_.Mutex());
        l->byCID_.erase(cidKey(cid.data, cid.datalen));
      }
    };
    hooks.Ended = [weak](const ConnImplPtr& c) {
      if (auto l = weak.lock()) {
        std::lock_guard g(l->ready_.Mutex());
        // Several ids can lead to one connection, so the map is searched by value and every entry
        // of it goes.
        std::erase_if(l->byCID_, [&](const auto& e) { return e.second == c; });
        l->conns_.erase(c);
      }
    };
    auto c = ConnImpl::NewServer(sender_, from, hd, cfg_, cred_, std::move(hooks));
    if (!c) return nullptr;
    ConnImplPtr conn = *c;
    {
      std::lock_guard l(ready_.Mutex());
      // The client's chosen id routes its first packets until it learns ours.
      byCID_[cidKey(hd.dcid.data, hd.dcid.datalen)] = conn;
      conns_.insert(conn);
    }
    common::task::Spawn(pc_->GetExecutor(), conn->TimerLoop(conn), "quic server timer");
    common::task::Spawn(pc_->GetExecutor(), handshake(shared_from_this(), conn), "quic server handshake");
    return conn;
  }

  Task<void> handshake([[maybe_unused]] std::shared_ptr<ListenerImpl> keep, ConnImplPtr conn) {
    auto [ctx, cancel] = Context::WithTimeout(Context::Background(), std::chrono::seconds(10));
    auto st = co_await conn->WaitHandshake(ctx, false);
    cancel();
    if (!st) co_return;
    {
      // A closed listener, or 64 connections already waiting, sends a finished handshake to the
      // close below.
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

  void statelessReset(const ngtcp2_version_cid& vc, size_t size, const net::AddrPort& from) {
    // A reset is smaller than what triggered it, so two endpoints never answer each other forever.
    if (size < 43) return;
    ngtcp2_cid cid;
    ngtcp2_cid_init(&cid, vc.dcid, vc.dcidlen);
    uint8_t token[NGTCP2_STATELESS_RESET_TOKENLEN];
    if (ngtcp2_crypto_generate_stateless_reset_token(token, secret_.data(), secret_.size(), &cid) != 0) return;
    std::array<uint8_t, 64> rnd;
    // Leaves room for the token and stays one byte under the trigger: for 43 bytes, 26 random ones
    // plus the 16-byte token make 42. From 81 bytes on, the reset stays at 80.
    const size_t randlen = std::min<size_t>(rnd.size(), size - 1 - NGTCP2_STATELESS_RESET_TOKENLEN);
    gnutls_rnd(GNUTLS_RND_NONCE, rnd.data(), randlen);
    std::array<uint8_t, 128> out;
    auto n = ngtcp2_pkt_write_stateless_reset(out.data(), out.size(), token, rnd.data(), randlen);
    if (n > 0) sender_->Push(out.data(), static_cast<size_t>(n), from);
  }

  net::PacketConnPtr pc_;
  std::shared_ptr<engine::Sender> sender_;
  ServerConfig cfg_;
  std::shared_ptr<engine::Credentials> cred_;
  std::vector<uint8_t> secret_;
  common::task::WaitList ready_;  // its mutex guards everything below
  std::deque<ConnImplPtr> queue_;
  std::map<std::string, ConnImplPtr> byCID_;
  std::set<ConnImplPtr> conns_;
  bool closed_ = false;
};

}  // namespace

Result<ListenerPtr> Listen(net::PacketConnPtr pc, ServerConfig cfg) {
  return own::Listen(std::move(pc), std::move(cfg));
}

Result<ListenerPtr> ListenNgtcp2(net::PacketConnPtr pc, ServerConfig cfg) {
  if (cfg.MaxIdleTimeout.count() <= 0) cfg.MaxIdleTimeout = std::chrono::seconds(30);
  // The socket belongs to this function from the call on, so each failure closes it before
  // returning.
  if (cfg.Transport.Congestion) {
    (void)pc->Close();
    return Fail(Wrap(ErrNotImplemented, "install a congestion controller"));
  }
  auto cred = engine::ServerCredentials(cfg);
  if (!cred) {
    (void)pc->Close();
    return Fail(cred.error());
  }
  auto l = std::make_shared<ListenerImpl>(std::move(pc), std::move(cfg), *cred);
  l->Start();
  return ListenerPtr(l);
}

}  // namespace core::transport::quic
