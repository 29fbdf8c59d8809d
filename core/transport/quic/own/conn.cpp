// A connection's life and its interface: creation, streams and their flow control, datagrams,
// closing, and the tasks that read packets and run the timers.
#include "core/transport/quic/own/conn.hpp"

#include <algorithm>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <gnutls/crypto.h>

#include "core/common/crypto/hash.hpp"
#include "core/common/format/format.hpp"

namespace core::transport::quic::own {

namespace asio = boost::asio;
namespace errors = common::errors;

namespace {

Time now() { return std::chrono::steady_clock::now(); }

constexpr uint64_t kStreamWindow = 256 * 1024;
constexpr uint64_t kMaxStreamWindow = 6 * 1024 * 1024;
constexpr uint64_t kConnWindow = 512 * 1024;
constexpr uint64_t kMaxConnWindow = 15 * 1024 * 1024;
constexpr int64_t kDefaultStreams = 100;
constexpr size_t kDatagramQueue = 128;
constexpr size_t kReadBuffer = 2048;
constexpr uint64_t kStreamStateError = 0x05;
constexpr uint64_t kStreamLimitError = 0x04;

CID randomCID() {
  CID c(kCIDLen);
  gnutls_rnd(GNUTLS_RND_NONCE, c.data(), c.size());
  return c;
}

// A negative setting refuses the peer's streams, 0 takes the default and a positive value stands:
// -1 gives 0, 0 gives 100, 7 gives 7.
int64_t streamLimit(int64_t v) { return v < 0 ? 0 : v == 0 ? kDefaultStreams : v; }

}  // namespace

Conn::Conn(bool server, std::shared_ptr<Sender> sender, net::AddrPort remote, Options o)
    : server_(server), sender_(std::move(sender)), remote_(std::move(remote)), opt_(std::move(o)) {
  const auto& t = opt_.transport;
  local_.maxIdleTimeoutMs =
      static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(opt_.idleTimeout).count());
  local_.maxUDPPayloadSize = 1500;
  local_.maxAckDelayMs = kOurMaxAckDelayMs;
  const uint64_t sw = t.InitialStreamReceiveWindow ? t.InitialStreamReceiveWindow : kStreamWindow;
  local_.initialMaxStreamDataBidiLocal = sw;
  local_.initialMaxStreamDataBidiRemote = sw;
  local_.initialMaxStreamDataUni = sw;
  local_.initialMaxData = t.InitialConnectionReceiveWindow ? t.InitialConnectionReceiveWindow : kConnWindow;
  maxIncomingBidi_ = streamLimit(t.MaxIncomingStreams);
  maxIncomingUni_ = streamLimit(t.MaxIncomingUniStreams);
  local_.initialMaxStreamsBidi = static_cast<uint64_t>(maxIncomingBidi_);
  local_.initialMaxStreamsUni = static_cast<uint64_t>(maxIncomingUni_);
  if (opt_.datagrams) local_.maxDatagramFrameSize = 65535;
  maxRecvData_ = local_.initialMaxData;
  idle_ = opt_.idleTimeout;
  lastActivity_ = now();
  setController(opt_.transport.Congestion ? opt_.transport.Congestion() : nullptr);
}

Conn::~Conn() {
  if (tls_) gnutls_deinit(tls_);
}

Result<ConnPtr> Conn::NewClient(std::shared_ptr<Sender> sender, net::AddrPort remote, Options o) {
  ConnPtr c(new Conn(false, std::move(sender), std::move(remote), std::move(o)));
  std::lock_guard l(c->Mutex());
  c->scid_ = randomCID();
  c->dcid_ = randomCID();
  c->originalDCID_ = c->dcid_;
  c->local_.initialSCID = c->scid_;
  if (c->opt_.tokens) {
    if (auto tok = c->opt_.tokens->Pop(Sprintf("%s|%s", c->opt_.serverName, c->remote_))) c->token_ = *tok;
  }
  // Initial keys come from the destination id the client picked, so both ends can derive them
  // before any exchange. The client sends with the Client secret and receives with the Server one;
  // NewServer swaps the two.
  auto secrets = wire::DeriveInitialSecrets(c->dcid_);
  if (!secrets) return Fail(secrets.error());
  auto tx = wire::PacketKey::Make(wire::Suite::AES128GCM, secrets->Client);
  auto rx = wire::PacketKey::Make(wire::Suite::AES128GCM, secrets->Server);
  if (!tx || !rx) return Fail(Wrap(ErrHandshakeFailed, "initial keys"));
  c->spaces_[kInitial].tx = std::move(*tx);
  c->spaces_[kInitial].rx = std::move(*rx);
  if (auto st = c->initTLS(); !st) return Fail(st.error());
  if (c->opt_.sessions) {
    // The resumption data has to be in the session before gnutls_handshake builds the ClientHello.
    // The remembered server parameters are taken over only if GnuTLS accepts the ticket and 0-RTT
    // is allowed; parameters that fail to decode leave earlyParams_ untouched and the ticket still
    // in use.
    if (auto s = c->opt_.sessions->Get(Sprintf("%s|%s|%s", c->opt_.serverName, c->remote_, c->opt_.sessionScope));
        s && !s->Ticket.empty()) {
      if (gnutls_session_set_data(c->tls_, s->Ticket.data(), s->Ticket.size()) == 0 && c->opt_.allow0RTT) {
        if (auto p = DecodeParams(s->TransportParams, true)) c->earlyParams_ = std::move(*p);
      }
    }
  }
  // No answer can have arrived yet, so a non-fatal result, such as a request to be called again,
  // is the normal outcome; only a fatal one ends the attempt.
  const int rv = gnutls_handshake(c->tls_);
  if (rv < 0 && gnutls_error_is_fatal(rv)) return Fail(Wrap(ErrHandshakeFailed, gnutls_strerror(rv)));
  c->writePackets();
  if (c->err_) return Fail(*c->err_);
  return c;
}

Result<ConnPtr> Conn::NewServer(std::shared_ptr<Sender> sender, net::AddrPort remote, Options o, const CID& clientDCID,
                                const CID& clientSCID, Hooks hooks, std::optional<CID> originalDCID, bool validated) {
  ConnPtr c(new Conn(true, std::move(sender), std::move(remote), std::move(o)));
  std::lock_guard l(c->Mutex());
  c->hooks_ = std::move(hooks);
  c->scid_ = randomCID();
  c->dcid_ = clientSCID;
  c->originalDCID_ = clientDCID;
  // Without a Retry, clientDCID is the id the client first chose. After one, clientDCID is the id
  // our Retry handed out, so the first choice is passed separately in originalDCID; the client
  // compares both parameters with what it saw.
  c->local_.originalDCID = originalDCID ? *originalDCID : clientDCID;
  if (originalDCID) {
    // The client came back with our Retry's token: its address is proven.
    c->local_.retrySCID = clientDCID;
    c->addressValidated_ = true;
  }
  if (validated) c->addressValidated_ = true;
  c->local_.initialSCID = c->scid_;
  // The reset token of our id, derived from the listener's secret so that it survives us.
  std::vector<uint8_t> material(c->opt_.resetSecret);
  material.insert(material.end(), c->scid_.begin(), c->scid_.end());
  const auto digest = common::crypto::SHA256(material);
  std::copy_n(digest.begin(), 16, c->ourResetToken_.begin());
  c->local_.statelessResetToken = c->ourResetToken_;
  auto secrets = wire::DeriveInitialSecrets(clientDCID);
  if (!secrets) return Fail(secrets.error());
  auto tx = wire::PacketKey::Make(wire::Suite::AES128GCM, secrets->Server);
  auto rx = wire::PacketKey::Make(wire::Suite::AES128GCM, secrets->Client);
  if (!tx || !rx) return Fail(Wrap(ErrHandshakeFailed, "initial keys"));
  c->spaces_[kInitial].tx = std::move(*tx);
  c->spaces_[kInitial].rx = std::move(*rx);
  if (auto st = c->initTLS(); !st) return Fail(st.error());
  return c;
}

const CID& Conn::SourceCID() const { return scid_; }

bool Conn::HandshakeComplete() const {
  std::lock_guard l(Mutex());
  return tlsDone_;
}

// ---- tasks ----

Task<void> Conn::ReadLoop([[maybe_unused]] ConnPtr keep) {
  if (sender_->Batch()) {
    co_await readBatches();
    co_return;
  }
  std::vector<uint8_t> buf(kReadBuffer);
  auto pc = sender_->Socket();
  for (;;) {
    auto r = co_await pc->ReadFrom(buf);
    if (!r) {
      if (readEnds(r.error())) co_return;
      continue;  // an ICMP error on an unconnected socket; the timers decide
    }
    if (opt_.keepSocket && Err()) co_return;  // the socket is the caller's: leave it open
    if (r->second.port != remote_.port || net::Unmap(r->second.addr) != net::Unmap(remote_.addr)) continue;
    if (r->first > buf.size() - 1) continue;  // cut short: larger than any packet we allow
    Receive(std::span<uint8_t>(buf.data(), r->first), r->second);
    SendQueued();
  }
}

// Tells a read loop whether to stop. A live connection survives any read error but a closed
// socket, which ends it here; once the connection has ended, the next error stops the loop
// whatever it is.
bool Conn::readEnds(const Error& e) {
  std::lock_guard l(Mutex());
  if (!err_ && !(e == errors::ErrClosed)) return false;
  if (!err_) finish(Wrap(e, "quic socket"));
  wakeEverything();
  return true;
}

// The read loop on the kit's UDP socket: many datagrams per read, a peer's run handled whole.
Task<void> Conn::readBatches() {
  RecvBatch b;
  for (;;) {
    auto r = co_await sender_->Batch()->Read(b);
    if (!r) {
      if (readEnds(r.error())) co_return;
      continue;  // an ICMP error on an unconnected socket; the timers decide
    }
    if (opt_.keepSocket && Err()) co_return;  // the socket is the caller's: leave it open
    for (size_t i = 0; i < b.n; ++i) {
      const auto& m = b[i];
      const auto from = net::AddrPort::From(m.from);
      if (from.port != remote_.port || net::Unmap(from.addr) != net::Unmap(remote_.addr)) continue;
      if (m.segment > kReadBuffer - 1) continue;  // larger than any packet we allow
      ReceiveRun(b.Data(m), m.segment);
    }
    b.Release();
    // What every run of the read answered goes out together, outside the lock.
    SendQueued();
  }
}

// Each pass computes the deadline under the connection's lock, then either runs the due timers and
// looks again or sleeps until the deadline or a poke. After the connection ends the task stays
// only for the closing or draining period, and runs endPeriod on its way out.
Task<void> Conn::TimerLoop([[maybe_unused]] ConnPtr keep) {
  for (;;) {
    Time at{};
    bool fired = false;
    {
      std::lock_guard l(Mutex());
      if (err_) {
        // Ended: what is left is the closing or draining period, if any.
        if (periodEnd_ == Time{} || now() >= periodEnd_) {
          endPeriod();
          co_return;
        }
        at = periodEnd_;
      } else {
        at = nextTimer();
      }
      if (!err_ && at != Time{} && at <= now()) {
        onTimer(now());
        changed_.WakeAll();
        fired = true;
      } else {
        timerAt_ = at;
      }
    }
    if (fired) {
      SendQueued();
      continue;
    }
    std::unique_lock tl(timerWake_.Mutex());
    // A poke may arrive after the connection's lock is released and before this one is taken. The
    // flag keeps it, so the deadline is computed again instead of sleeping on an old one.
    if (timerPoked_) {
      timerPoked_ = false;
      continue;
    }
    std::optional<task::TimePoint> d;
    if (at != Time{}) d = at;
    auto token = asio::as_tuple(asio::use_awaitable);
    auto [ec] = co_await timerWake_.Wait(tl, d, token);
    (void)ec;
    std::lock_guard g(timerWake_.Mutex());
    timerPoked_ = false;
  }
}

void Conn::pokeTimer() {
  // With the connection's lock held.
  const Time at = nextTimer();
  // Only an earlier deadline needs a wake: if the task sleeps until 100 ms and the next timer is
  // now at 150 ms, it wakes at 100, finds nothing due and sleeps again. With timerAt_ unset the
  // task has no deadline to wake it, so any deadline pokes it.
  if (err_ || (at != Time{} && timerAt_ != Time{} && at >= timerAt_) || (at == Time{})) return;
  timerAt_ = at;
  std::lock_guard g(timerWake_.Mutex());
  timerPoked_ = true;
  timerWake_.WakeAll();
}

Task<Result<bool>> Conn::Park(std::unique_lock<std::mutex>& lk, std::optional<task::TimePoint> deadline,
                              const Context* ctx) {
  return parkOn(changed_, lk, deadline, ctx);
}

// For lists with a mutex of their own. The connection's lock may be held by the caller, and parkOn
// takes the two in the same order, connection first.
void Conn::wake(task::WaitList& list) {
  std::lock_guard g(list.Mutex());
  list.WakeAll();
}

void Conn::wakeEverything() {
  // changed_ shares the connection's mutex, which the caller already holds, so it is woken
  // directly; passing it to wake would lock that mutex twice.
  changed_.WakeAll();
  for (auto& l : acceptWait_) wake(l);
  wake(dgramWait_);
  wake(stateWait_);
}

// lk must hold the connection's lock on entry and holds it again on return, though it is released
// while parked. A result of true says only that something woke the list, so callers check their
// condition again in a loop.
Task<Result<bool>> Conn::parkOn(task::WaitList& list, std::unique_lock<std::mutex>& lk,
                                std::optional<task::TimePoint> deadline, const Context* ctx) {
  if (ctx) {
    if (auto e = ctx->Err()) co_return Fail(*e);
    if (auto d = ctx->Deadline(); d && (!deadline || *d < *deadline)) deadline = *d;
  }
  auto ex = co_await asio::this_coro::executor;
  // The connection's list shares its lock. Another list's lock is taken before the
  // connection's is let go, so no wake between the caller's checks and the park is lost.
  std::unique_lock<std::mutex> own;
  if (&list != &changed_) {
    own = std::unique_lock(list.Mutex());
    lk.unlock();
  }
  auto& wl = own.owns_lock() ? own : lk;
  boost::system::error_code ec;
  if (ctx) {
    task::CancelSlot cancel(*ctx, ex);
    auto token = asio::bind_cancellation_slot(cancel.Slot(), asio::as_tuple(asio::use_awaitable));
    std::tie(ec) = co_await list.Wait(wl, deadline, token);
  } else {
    auto token = asio::as_tuple(asio::use_awaitable);
    std::tie(ec) = co_await list.Wait(wl, deadline, token);
  }
  lk.lock();
  if (ctx) {
    if (auto e = ctx->Err()) co_return Fail(*e);
  }
  if (ec == asio::error::timed_out) co_return Fail(errors::ErrTimeout);
  if (ec) co_return Fail(errors::ErrCanceled);
  co_return true;
}

Task<Status> Conn::WaitHandshake(Context ctx, bool early) {
  auto keep = shared_from_this();
  std::unique_lock lk(Mutex());
  for (;;) {
    if (err_) co_return Fail(*err_);
    if (tlsDone_ || (early && earlyAttempted_)) co_return Status{};
    auto woke = co_await parkOn(stateWait_, lk, std::nullopt, &ctx);
    if (!woke) co_return Fail(woke.error());
  }
}

// ---- streams ----

StreamRec* Conn::streamFor(int64_t id, bool create) {
  // Finds the record of a stream or, with create, makes it for a peer's stream seen for the first
  // time. Null means either that there is no live stream for the id or that the connection was
  // just closed, which err_ tells. The pointer is void once maybeRetire erases the record.
  if (auto it = streams_.find(id); it != streams_.end()) return &it->second;
  if (!create || id < 0) return nullptr;
  // Bit 0 of an id names the opener (1 for the server), bit 1 is set for one-way streams and the
  // rest counts the streams of that kind: id 9 is binary 1001, the server's two-way stream with
  // index 2.
  const bool bidi = (id & 2) == 0;
  const int64_t index = id >> 2;
  if (localStream(id)) {
    if (index >= (bidi ? openedBidi_ : openedUni_)) {
      closeWith(kStreamStateError, false, "frame for a stream not opened",
                TransportCloseError(kStreamStateError, false));
    }
    return nullptr;  // one of ours, already done with
  }
  auto& incoming = bidi ? incomingBidi_ : incomingUni_;
  if (index < incoming) return nullptr;  // done with
  if (index >= (bidi ? maxIncomingBidi_ : maxIncomingUni_)) {
    closeWith(kStreamLimitError, false, "stream limit", TransportCloseError(kStreamLimitError, false));
    return nullptr;
  }
  // Opening a stream opens the lower ones of its kind too.
  StreamRec* out = nullptr;
  // Suppose a client with incoming at 0 first sees id 9: the loop makes 1, 5 and 9, queues them
  // for accept in that order and returns the record of 9, and incoming ends at 3.
  for (int64_t i = incoming; i <= index; ++i) {
    const int64_t sid = (i << 2) | (id & 3);
    StreamRec rec;
    rec.st = std::make_shared<StreamState>(sid, bidi, false);
    rec.recvMax = bidi ? local_.initialMaxStreamDataBidiRemote : local_.initialMaxStreamDataUni;
    // Limits are named from the side that announces them, so on a stream the peer opened its own
    // "local" limit bounds what we send; openLocked uses the "remote" one for ours. A one-way
    // stream of the peer gives us nothing to send.
    rec.maxSend = bidi ? peer_.initialMaxStreamDataBidiLocal : 0;
    auto& q = bidi ? acceptBidi_ : acceptUni_;
    q.push_back(rec.st);
    out = &streams_.emplace(sid, std::move(rec)).first->second;
  }
  incoming = index + 1;
  wake(acceptWait_[bidi ? 0 : 1]);
  return out;
}

void Conn::maybeRetire(int64_t id) {
  auto it = streams_.find(id);
  if (it == streams_.end()) return;
  auto& s = it->second;
  auto& st = *s.st;
  // An acknowledged FIN is not enough, since earlier bytes can still be lost and resent: ackedTo
  // must also reach everything written. An acknowledged reset ends the sending side at once.
  const bool sendDone = !st.CanWrite() || s.resetAcked || (st.finSent && s.finAcked && st.ackedTo >= st.written);
  const bool recvDone = !st.CanRead() || s.recvDone;
  if (!sendDone || !recvDone) return;
  st.closed = true;
  if (!localStream(id)) {
    // Room for one more of the peer's streams.
    if ((id & 2) == 0) {
      // The limit is a running total, not a count of open streams: from 100, one retired stream
      // makes it 101, which admits index 100. The flag marks the new value for announcing.
      ++maxIncomingBidi_;
      maxStreamsQueued_[0] = true;
    } else {
      ++maxIncomingUni_;
      maxStreamsQueued_[1] = true;
    }
  }
  streams_.erase(it);
}

StreamPtr Conn::wrap(const std::shared_ptr<StreamState>& s) { return NewStream(shared_from_this(), s); }

Result<StreamPtr> Conn::openLocked(bool bidi) {
  if (err_) return Fail(*err_);
  auto& opened = bidi ? openedBidi_ : openedUni_;
  if (opened >= (bidi ? peerMaxBidi_ : peerMaxUni_)) return Fail(ErrStreamLimit);
  // The third one-way stream a client opens finds opened at 2, so its id is 8 | 0 | 2 = 10. The
  // count moves only after the limit check, so a refused open uses up no id.
  const int64_t id = (opened << 2) | (server_ ? 1 : 0) | (bidi ? 0 : 2);
  ++opened;
  StreamRec rec;
  rec.st = std::make_shared<StreamState>(id, bidi, true);
  rec.maxSend = bidi ? peer_.initialMaxStreamDataBidiRemote : peer_.initialMaxStreamDataUni;
  rec.recvMax = bidi ? local_.initialMaxStreamDataBidiLocal : 0;
  auto st = rec.st;
  streams_.emplace(id, std::move(rec));
  return wrap(st);
}

Result<StreamPtr> Conn::tryOpen(bool bidi) {
  std::lock_guard l(Mutex());
  return openLocked(bidi);
}

Task<Result<StreamPtr>> Conn::open(Context ctx, bool bidi) {
  auto keep = shared_from_this();
  std::unique_lock lk(Mutex());
  for (;;) {
    auto s = openLocked(bidi);
    if (s || !(s.error() == ErrStreamLimit)) co_return s;
    auto woke = co_await Park(lk, std::nullopt, &ctx);
    if (!woke) co_return Fail(woke.error());
  }
}

Task<Result<StreamPtr>> Conn::accept(Context ctx, bool bidi) {
  auto keep = shared_from_this();
  std::unique_lock lk(Mutex());
  auto& q = bidi ? acceptBidi_ : acceptUni_;
  for (;;) {
    if (!q.empty()) {
      auto s = std::move(q.front());
      q.pop_front();
      co_return wrap(s);
    }
    if (err_) co_return Fail(*err_);
    auto woke = co_await parkOn(acceptWait_[bidi ? 0 : 1], lk, std::nullopt, &ctx);
    if (!woke) co_return Fail(woke.error());
  }
}

void Conn::Consumed(int64_t id, size_t n) {
  if (err_ || n == 0) return;
  // Reading changes what is sent only when it opens a window; anything else waiting (a delayed
  // acknowledgement) goes with the next packet or at its timer, not on every read.
  bool update = false;
  // The connection's lock must be held. The subtraction below is unsigned, so n may count only
  // bytes received within the announced limit; more would wrap the room left to a huge number and
  // hold back the update.
  consumedData_ += n;
  const uint64_t connWindow = std::max<uint64_t>(local_.initialMaxData, 1);
  if (maxRecvData_ - consumedData_ < connWindow / 2) {
    // The new window is twice the last span from recvWindowBase_ to maxRecvData_, never under the
    // initial window nor over the maximum: a span of 1 MiB gives 2 MiB, and one of 10 MiB gives 15
    // MiB with the default cap.
    const uint64_t maxWindow =
        std::max(opt_.transport.MaxConnectionReceiveWindow ? opt_.transport.MaxConnectionReceiveWindow : kMaxConnWindow,
                 connWindow);
    // A window drained within a few round trips grows, up to the maximum.
    const uint64_t grown =
        std::min<uint64_t>(maxWindow, std::max<uint64_t>(connWindow, (maxRecvData_ - recvWindowBase_) * 2));
    recvWindowBase_ = consumedData_;
    maxRecvData_ = consumedData_ + grown;
    maxDataQueued_ = true;
    update = true;
  }
  if (auto it = streams_.find(id); it != streams_.end()) {
    auto& s = it->second;
    s.consumed += n;
    const uint64_t window =
        s.streamWindow ? s.streamWindow : std::max<uint64_t>(local_.initialMaxStreamDataBidiLocal, 1);
    // With the default 256 KiB window, 200 KiB read leaves 56 KiB, under half, so the window
    // becomes 512 KiB and the limit 712 KiB. Once the final size is known the peer has no use for
    // more room, and nothing is announced.
    if (!s.finalSize && s.recvMax - s.consumed < window / 2) {
      const uint64_t maxWindow =
          opt_.transport.MaxStreamReceiveWindow ? opt_.transport.MaxStreamReceiveWindow : kMaxStreamWindow;
      s.streamWindow = std::max<uint64_t>(window, std::min<uint64_t>(maxWindow, window * 2));
      s.recvMax = s.consumed + s.streamWindow;
      s.maxDataQueued = true;
      update = true;
    }
  }
  if (update) writePackets();
}

void Conn::Flush() { writePackets(); }

// A lost packet holds back every byte after it until its copy is acknowledged, a few round trips
// later; the stream's buffer must span that much of the controller's window or the writer, not
// the controller, sets the rate under loss. Small windows keep the old quarter mebibyte.
uint64_t Conn::SendBufferLimit() {
  constexpr int64_t kMin = 256 * 1024, kMax = 16 * 1024 * 1024;
  const int64_t window = cc_ ? cc_->GetCongestionWindow() : 0;
  return static_cast<uint64_t>(std::clamp<int64_t>(4 * window, kMin, kMax));
}

void Conn::ShutdownRead(int64_t id, uint64_t code) {
  if (err_) return;
  auto it = streams_.find(id);
  if (it == streams_.end()) return;
  auto& s = it->second;
  if (s.recvDone) return;
  s.stopQueued = true;
  s.stopCode = code;
  s.early.clear();
  s.earlyBytes = 0;
  writePackets();
}

void Conn::ShutdownWrite(int64_t id, uint64_t code) {
  if (err_) return;
  auto it = streams_.find(id);
  if (it == streams_.end()) return;
  auto& s = it->second;
  if (s.resetQueued || s.resetSent) return;
  s.resetQueued = true;
  s.resetCode = code;
  writePackets();
}

// ---- datagrams ----

Status Conn::SendDatagram(std::span<const uint8_t> data) {
  std::unique_lock l(Mutex());
  if (err_) return Fail(*err_);
  if (!opt_.datagrams) return Fail("quic: datagrams are not enabled");
  if (!peerParamsKnown_ || peer_.maxDatagramFrameSize == 0) return Fail("quic: the peer does not accept datagrams");
  const size_t most = maxDatagramPayloadLocked();
  if (data.size() > most) return Fail(DatagramTooLargeError(most));
  // A full queue drops its oldest datagram for the new one, and the call still reports success:
  // success means queued, not delivered.
  if (dgramsOut_.size() >= kDatagramQueue) dgramsOut_.pop_front();
  dgramsOut_.emplace_back(data.begin(), data.end());
  writePackets();
  l.unlock();
  SendQueued();
  return {};
}

Task<Result<std::vector<uint8_t>>> Conn::ReceiveDatagram(Context ctx) {
  auto keep = shared_from_this();
  std::unique_lock lk(Mutex());
  for (;;) {
    if (!dgramsIn_.empty()) {
      auto d = std::move(dgramsIn_.front());
      dgramsIn_.pop_front();
      co_return d;
    }
    if (err_) co_return Fail(*err_);
    auto woke = co_await parkOn(dgramWait_, lk, std::nullopt, &ctx);
    if (!woke) co_return Fail(woke.error());
  }
}

// ---- the end ----

void Conn::finish(Error err) {
  if (err_) return;
  err_ = err;
  {
    std::lock_guard g(timerWake_.Mutex());
    // Done by hand because pokeTimer returns early once err_ is set, and the timer task must wake
    // to see the end.
    timerPoked_ = true;
    timerWake_.WakeAll();
  }
  for (auto& [id, s] : streams_) s.st->Fail(err);
  // A stream can be retired from streams_ while still waiting to be accepted, so the queues are
  // walked too; one found in both is failed twice with the same error.
  for (auto& s : acceptBidi_) s->Fail(err);
  for (auto& s : acceptUni_) s->Fail(err);
  wakeEverything();
  // A close sent or received keeps the ids (and a client's own socket) for the closing or
  // draining period; the timer task ends them then.
  if (periodEnd_ == Time{}) endPeriod();
}

void Conn::endPeriod() {
  if (periodOver_) return;
  periodOver_ = true;
  if (server_) {
    // Called with the connection's lock held, so the hook must not use methods that take it, such
    // as Err() or State().
    if (hooks_.Ended) hooks_.Ended(shared_from_this());
  } else if (!opt_.keepSocket) {
    sender_->CloseWhenDrained();
  }
}

Time Conn::closePeriodEnd() const {
  // Three probe timeouts, without the backoff.
  const RTT maxAckDelay = std::chrono::milliseconds(peerParamsKnown_ ? peer_.maxAckDelayMs : 25);
  // With a smoothed time of 50 ms, a variance of 5 ms and an acknowledgement delay of 25 ms, one
  // timeout is 50 + 20 + 25 = 95 ms and the period 285 ms.
  const RTT one = rtt_.SmoothedOrInitial() + std::max<RTT>(4 * rtt_.Var(), 1ms) + maxAckDelay;
  return now() + 3 * one;
}

void Conn::closeWith(uint64_t code, bool app, std::string reason, Error err) {
  if (err_) return;
  // The order matters: writeCloseOnly takes no arguments, so the fields come first, and periodEnd_
  // must be set before finish, which would otherwise end the period on the spot.
  closing_ = true;
  closeCode_ = code;
  closeApp_ = app;
  closeReason_ = std::move(reason);
  writeCloseOnly();
  periodEnd_ = closePeriodEnd();
  finish(std::move(err));
}

Status Conn::CloseWithError(uint64_t code, std::string_view reason) {
  std::lock_guard l(Mutex());
  if (err_) return {};
  closeWith(code, true, std::string(reason), ApplicationCloseError(code, false));
  return {};
}

std::optional<Error> Conn::Err() const {
  std::lock_guard l(Mutex());
  return err_;
}

Task<Status> Conn::Done() {
  auto keep = shared_from_this();
  std::unique_lock lk(Mutex());
  while (!err_) {
    auto woke = co_await parkOn(stateWait_, lk, std::nullopt, nullptr);
    // A timed-out wait just goes round again, while a cancelled one returns its error with the
    // connection still alive. Success says only that the connection has ended; the reason is in
    // Err().
    if (!woke && !(woke.error() == errors::ErrTimeout)) co_return Fail(woke.error());
  }
  co_return Status{};
}

ConnectionState Conn::State() const {
  std::lock_guard l(Mutex());
  ConnectionState s;
  s.NegotiatedProtocol = alpn_;
  s.HandshakeComplete = tlsDone_;
  s.Resumed = resumed_;
  s.KeyUpdates = keyUpdates_;
  s.Used0RTT = earlyAccepted_;
  return s;
}

Status Conn::SetCongestionController(CongestionControllerPtr cc) {
  if (!cc) return Fail("quic: no congestion controller");
  {
    std::lock_guard l(Mutex());
    if (err_) return Fail(*err_);
    setController(std::move(cc));
    // A new controller may have room the old one lacked, so what was held back is tried at once.
    writePackets();
  }
  SendQueued();
  return {};
}

}  // namespace core::transport::quic::own
