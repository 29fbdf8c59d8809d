/*
 * Runs requests over a shared QUIC session. A request gets the current session, dialing one if
 * needed, takes a slot in its count, then opens a stream or registers an inbox under a random id.
 * Incoming UDP packets go from the receive loop through the session's association map into the
 * inbox that ReadFrom drains. Each slot taken must be given back once: directly if no stream came
 * of it, otherwise through a delayed queue after close. Failures of requests and background tasks
 * meet in one handler, which drops a dead session and closes its inboxes.
 */
#include "core/transport/tuic/client.hpp"

#include <chrono>
#include <deque>
#include <mutex>
#include <optional>
#include <random>
#include <unordered_map>
#include <utility>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/common/format/format.hpp"
#include "core/common/net/bufferedconn.hpp"
#include "core/common/net/refconn.hpp"
#include "core/common/net/upstream.hpp"
#include "core/common/task/mutex.hpp"
#include "core/common/task/waitlist.hpp"
#include "core/log/log.hpp"
#include "core/transport/tuic/congestion.hpp"
#include "core/transport/tuic/relay.hpp"

// g++ 12 wrongly reports Asio's coroutine frame allocator as mismatched in this file's coroutines.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace core::transport::tuic {

const Error ErrTooManyOpenStreams = Error::Sentinel("tuic: too many open streams");
const Error ErrClientClosed = Error::Sentinel("tuic: client closed");

namespace {

namespace asio = boost::asio;
namespace errors = common::errors;
namespace task = common::task;
using common::task::Spawn;

// Means the server answered and refused. A response that could not be read keeps its own error
// instead.
const Error ErrConnectFailed = Error::Sentinel("connect failed");

// A closed stream keeps its place in the count this long, so a burst of short connections does
// not run past the server's stream limit while their streams are still being torn down.
constexpr auto kStreamReleaseDelay = std::chrono::seconds(5);
// Packets an association holds for a reader that is slow: more are dropped, as a socket would.
constexpr size_t kInboxPackets = 256;

// The packets received for one association, waiting for its reader.
class Inbox : public std::enable_shared_from_this<Inbox> {
 public:
  // Runs on the receiving side and does not block for a slow reader: at 256 queued packets the new
  // one is dropped and the older ones stay.
  void Push(Packet p) {
    std::lock_guard l(changed_.Mutex());
    if (closed_ || q_.size() >= kInboxPackets) return;
    q_.push_back(std::move(p));
    changed_.WakeAll();
  }
  // Packets still queued are discarded, so a reader gets ErrClosed next rather than the remaining
  // data.
  void Close() {
    std::lock_guard l(changed_.Mutex());
    closed_ = true;
    q_.clear();
    changed_.WakeAll();
  }
  // Waking the readers makes a Read already in progress recompute its time limit; without it, that
  // Read would keep waiting on the old deadline.
  void SetDeadline(net::Deadline t) {
    std::lock_guard l(changed_.Mutex());
    deadline_ = t;
    changed_.WakeAll();
  }
  Task<Result<Packet>> Read() {
    // Keeps the inbox alive while this coroutine is suspended, even if the association drops its
    // own reference.
    auto self = shared_from_this();
    auto cs = co_await asio::this_coro::cancellation_state;
    std::unique_lock lk(changed_.Mutex());
    for (;;) {
      if (closed_) co_return Fail(errors::ErrClosed);
      // The queue is looked at before the deadline, so a packet that has already arrived is
      // returned even when the deadline has passed.
      if (!q_.empty()) {
        Packet p = std::move(q_.front());
        q_.pop_front();
        co_return p;
      }
      // A default-constructed deadline means none, so it must not be compared with the clock: it
      // would count as long expired.
      if (deadline_ != net::Deadline{} && deadline_ <= std::chrono::steady_clock::now())
        co_return Fail(errors::ErrTimeout);
      if (cs.cancelled() != asio::cancellation_type::none) co_return Fail(errors::ErrCanceled);
      std::optional<task::TimePoint> limit;
      if (deadline_ != net::Deadline{}) limit = deadline_;
      auto [ec] = co_await changed_.Wait(lk, limit, asio::as_tuple(asio::use_awaitable));
      // The wait comes back without the lock, so it is taken again before the state is examined. A
      // wakeup proves nothing by itself, as another reader may have taken the packet; the loop
      // therefore checks everything afresh.
      lk.lock();
      if (ec == asio::error::operation_aborted) co_return Fail(errors::ErrCanceled);
    }
  }

 private:
  task::WaitList changed_;
  std::deque<Packet> q_;
  bool closed_ = false;
  net::Deadline deadline_{};
};

// One QUIC connection of the client with what was opened on it.
struct Session {
  quic::ConnectionPtr conn;
  // Streams and associations holding a slot, including closed ones still waiting out the release
  // delay.
  std::atomic<int64_t> open{0};
  // Guards assoc. It is separate from the client's own mutex, which guards the choice of current
  // session.
  std::mutex mu;
  std::unordered_map<uint32_t, std::shared_ptr<Inbox>> assoc;

  // Returns a shared pointer, so the inbox stays valid after the lock is released even if the
  // association is erased meanwhile.
  std::shared_ptr<Inbox> find(uint32_t id) {
    std::lock_guard l(mu);
    auto it = assoc.find(id);
    return it == assoc.end() ? nullptr : it->second;
  }
};
using SessionPtr = std::shared_ptr<Session>;

// One stream as a connection: closing it also stops reading (the server may still be sending)
// and runs the close action once.
class StreamConn final : public net::ConnWrapper {
 public:
  StreamConn(quic::StreamPtr s, std::function<void()> onClose)
      : ConnWrapperOf(s), stream_(std::move(s)), onClose_(std::move(onClose)) {}
  // Dropping the last reference without an explicit Close still runs the close action, so the
  // stream's slot is not lost.
  ~StreamConn() override { (void)Close(); }
  Status Close() override {
    // The exchange lets one caller through: a second Close, or the destructor after a Close, must
    // not give the same slot back twice.
    if (done_.exchange(true)) return {};
    stream_->CancelRead(0);
    auto st = stream_->Close();
    if (onClose_) onClose_();
    return st;
  }
  bool ReaderReplaceable() const override { return true; }
  bool WriterReplaceable() const override { return true; }

 private:
  quic::StreamPtr stream_;
  std::function<void()> onClose_;
  std::atomic<bool> done_{false};
};

// A proxied TCP connection whose Connect response may still be on its way: reads wait for it
// and fail with its failure; writes go at once.
class EarlyConn final : public net::ConnWrapperOf<net::Conn, net::BufferedConnPtr> {
 public:
  EarlyConn(net::BufferedConnPtr c, std::chrono::nanoseconds timeout)
      : ConnWrapperOf(std::move(c)), timeout_(timeout) {}

  // Reads the response once, for whichever caller comes first: dialTcp without FastOpen, otherwise
  // the first Read. Callers arriving meanwhile queue on the mutex and then find the stored result.
  Task<Status> Response() {
    if (answered_.load(std::memory_order_acquire)) co_return result_;
    auto held = co_await mu_.Lock();
    // A failure to get the lock is returned but not stored, since it says nothing about the
    // server's answer; a later call can still read it.
    if (!held) co_return Fail(held.error());
    // Checked again because another caller may have read the response while this one waited;
    // reading a second time would consume proxied data as if it were a response.
    if (answered_.load(std::memory_order_acquire)) co_return result_;
    // The timeout is put on the connection as a read deadline and lifted on success, so that it
    // does not cut off later reads of proxied data.
    if (timeout_.count() > 0) (void)conn_->SetReadDeadline(std::chrono::steady_clock::now() + timeout_);
    ConnReader r(conn_->Reader());
    auto rep = co_await ReadResponse(r);
    if (!rep) {
      (void)conn_->Close();
      result_ = Fail(rep.error());
    } else if (!rep->Succeeded()) {
      (void)conn_->Close();
      result_ = Fail(ErrConnectFailed);
    } else {
      (void)conn_->SetReadDeadline({});
    }
    // result_ is written before this release store and read after an acquire load that sees true,
    // which is what lets other threads read it without the mutex.
    answered_.store(true, std::memory_order_release);
    co_return result_;
  }

  Task<Result<size_t>> Read(std::span<uint8_t> buf) override {
    if (!answered_.load(std::memory_order_acquire)) {
      if (auto st = co_await Response(); !st) co_return Fail(st.error());
    } else if (!result_) {
      co_return Fail(result_.error());
    }
    co_return co_await conn_->Read(buf);
  }
  // Once answered, reading the buffered stream below is the same as reading this.
  bool ReaderReplaceable() const override { return answered_.load(std::memory_order_acquire) && result_.has_value(); }
  bool WriterReplaceable() const override { return true; }

 private:
  std::chrono::nanoseconds timeout_;
  task::AsyncMutex mu_;
  std::atomic<bool> answered_{false};
  Status result_;
};

uint32_t randomAssocId() {
  static std::mutex mu;
  // The generator is shared by all callers and is not thread-safe, hence the mutex around each
  // draw.
  static std::mt19937 gen{std::random_device{}()};
  std::lock_guard l(mu);
  return static_cast<uint32_t>(gen());
}

}  // namespace

// The state behind Client, held by shared pointer because background tasks and open connections
// use it too. The std::mutex members are held for short sections without suspension; dialMu is the
// one kept across a whole dial.
struct Client::Impl : std::enable_shared_from_this<Impl> {
  std::shared_ptr<const ClientOption> opt;
  bool udp = false;
  task::AsyncMutex dialMu;  // one dial at a time
  std::mutex mu;            // guards current
  SessionPtr current;
  std::atomic<bool> closed{false};

  SessionPtr currentSession() {
    std::lock_guard l(mu);
    return current;
  }

  // Forgets the session when it is the current one, closes its connection and its associations.
  void forceClose(SessionPtr s, const Error& why) {
    {
      std::lock_guard l(mu);
      if (!s) s = current;
      if (!s) return;
      // An error may arrive late from a session that has already been replaced; the comparison
      // keeps it from discarding the newer one.
      if (s == current) current.reset();
    }
    (void)s->conn->CloseWithError(kCloseClient, why.Message());
    std::unordered_map<uint32_t, std::shared_ptr<Inbox>> assoc;
    {
      std::lock_guard l(s->mu);
      // Taking the whole map out under the lock leaves the inboxes to be closed without holding
      // it, and a second call finds nothing left to close.
      assoc.swap(s->assoc);
    }
    for (auto& [id, in] : assoc) in->Close();
  }

  // A failure of the network ends the session: the next request dials anew. The stream limit
  // and a deadline of one operation leave it in place.
  void onError(const SessionPtr& s, const Error& e) {
    // Closes when the connection itself has ended, whatever e says, or when e is a network error
    // that is not temporary.
    if (s->conn->Err() || (quic::IsNetworkError(e) && !quic::IsTemporary(e))) forceClose(s, e);
  }

  // Counts first and undoes it on refusal, so concurrent callers cannot both take the last slot.
  // The new count must stay below the limit: with MaxOpenStreams 3, the counts 1 and 2 pass and
  // the third request would make 3, so it is refused.
  bool acquire(Session& s) {
    if (s.open.fetch_add(1) + 1 >= opt->MaxOpenStreams) {
      s.open.fetch_sub(1);
      return false;
    }
    return true;
  }
  void releaseNow(const SessionPtr& s) {
    // fetch_sub returns the value before the subtraction, so 1 means this was the last slot. On a
    // closed client that is the moment Client::Close left the connection open for.
    if (s->open.fetch_sub(1) == 1 && closed.load()) forceClose(s, ErrClientClosed);
  }
  // Closed streams waiting out the release delay, oldest first (the delay is the same for all),
  // and whether a task is draining them: one timer for any number of closed streams, instead
  // of a sleeping task for each (a busy client closes thousands a second).
  std::mutex releaseMu;
  std::deque<std::pair<std::chrono::steady_clock::time_point, SessionPtr>> releasing;
  bool draining = false;

  // Queues the slot and starts the draining task if none is running. The time is taken under the
  // lock, which keeps the queue in order of release.
  void releaseLater(SessionPtr s) {
    bool start = false;
    {
      std::lock_guard l(releaseMu);
      releasing.emplace_back(std::chrono::steady_clock::now() + kStreamReleaseDelay, std::move(s));
      start = !std::exchange(draining, true);
    }
    if (start) Spawn(drainReleases(shared_from_this()), "tuic stream release");
  }
  // Takes self by value, so the task keeps the state alive until the queue is empty. For streams
  // closed at seconds 0 and 2, it sleeps until 5, frees the first, sees 7 as the next time, sleeps
  // about two seconds more, frees the second and ends.
  static Task<void> drainReleases(std::shared_ptr<Impl> self) {
    for (;;) {
      std::vector<SessionPtr> due;
      std::optional<std::chrono::steady_clock::time_point> next;
      {
        std::lock_guard l(self->releaseMu);
        const auto now = std::chrono::steady_clock::now();
        while (!self->releasing.empty() && self->releasing.front().first <= now) {
          due.push_back(std::move(self->releasing.front().second));
          self->releasing.pop_front();
        }
        if (self->releasing.empty()) {
          // Cleared under the same lock that found the queue empty: a stream queued afterwards
          // sees false and starts a new task, so no entry is left without one.
          self->draining = false;
        } else {
          next = self->releasing.front().first;
        }
      }
      // Done outside releaseMu, because a release may close the whole session and take other
      // locks.
      for (const auto& s : due) self->releaseNow(s);
      if (!next) co_return;
      const auto wait = *next - std::chrono::steady_clock::now();
      (void)co_await task::Sleep(Context::Background(), wait);
    }
  }
  // The returned action holds both the client state and the session, so a stream may be closed
  // after the session stopped being the current one and still lowers the right count.
  std::function<void()> releaseAction(const SessionPtr& s) {
    return [self = shared_from_this(), s] { self->releaseLater(s); };
  }

  // Spawned once per session. The 30 seconds bound the wait for a stream, not the write; a failure
  // of either goes to onError, which decides whether the session ends.
  static Task<void> authenticate(std::shared_ptr<Impl> self, SessionPtr s) {
    auto [ctx, cancel] = Context::WithTimeout(Context::Background(), std::chrono::seconds(30));
    auto st = co_await s->conn->OpenUniStream(ctx);
    cancel();
    if (!st) {
      self->onError(s, st.error());
      co_return;
    }
    std::vector<uint8_t> out;
    Authenticate{self->opt->Token}.AppendTo(out);
    auto w = co_await (*st)->Write(out);
    (void)(*st)->CloseWrite();
    if (!w) self->onError(s, w.error());
  }

  static void deliver(const SessionPtr& s, Packet p) {
    // A packet whose association is unknown, for example one just closed, is dropped.
    if (auto in = s->find(p.ASSOC_ID)) in->Push(std::move(p));
  }

  // Each stream carries one packet, so reading is cancelled after it; a packet that cannot be
  // parsed is dropped without ending the session.
  static Task<void> receiveStream(SessionPtr s, quic::StreamPtr st) {
    net::BufferedReader br(*st);
    ConnReader r(br);
    auto p = co_await ReadPacket(r);
    if (p) deliver(s, std::move(*p));
    st->CancelRead(0);
  }

  // Holds the client state weakly, so that this loop, which lasts as long as the connection, does
  // not keep it alive. An unreadable datagram is skipped; a failed receive ends the loop and is
  // reported if the state still exists.
  static Task<void> receive(std::weak_ptr<Impl> weak, SessionPtr s, bool native) {
    Error end = errors::ErrClosed;
    for (;;) {
      if (native) {
        auto d = co_await s->conn->ReceiveDatagram(Context::Background());
        if (!d) {
          end = d.error();
          break;
        }
        SpanReader r(*d);
        auto p = co_await ReadPacket(r);
        if (p) deliver(s, std::move(*p));
      } else {
        auto st = co_await s->conn->AcceptUniStream(Context::Background());
        if (!st) {
          end = st.error();
          break;
        }
        // Each stream is read in its own task, so one whose data is slow to arrive does not hold
        // up the others.
        Spawn(receiveStream(s, std::move(*st)), "tuic udp stream");
      }
    }
    if (auto self = weak.lock()) self->onError(s, end);
  }

  // Returns a usable session. The first check avoids the dial lock in the common case; requests
  // that arrive during a dial wait for it and share its result.
  Task<Result<SessionPtr>> session(Context ctx, const constant::DialerPtr& dialer, const DialFunc& dial) {
    if (auto s = currentSession(); s && !s->conn->Err()) co_return s;
    auto held = co_await dialMu.Lock();
    if (!held) co_return Fail(held.error());
    // The session may have been dialed while this request waited for the lock, so it is looked up
    // again before dialing.
    if (auto s = currentSession()) {
      if (auto err = s->conn->Err(); !err) co_return s;
      forceClose(s, *s->conn->Err());
    }
    if (closed.load()) co_return Fail(ErrClientClosed);
    auto pc = co_await dial(ctx, dialer);
    if (!pc) co_return Fail(pc.error());
    // A copy, since the option is shared and const; the three settings below apply to this dial.
    auto cfg = opt->QuicConfig;
    cfg.Allow0RTT = opt->ReduceRtt;
    cfg.EnableDatagrams = true;
    cfg.KeepSocket = false;  // the connection closes the socket it was dialed on
    auto remote = pc->second;
    auto c = co_await quic::Dial(ctx, std::move(pc->first), remote, std::move(cfg));
    if (!c) co_return Fail(c.error());
    // Dial returns as soon as early data may go; the handshake may have completed meanwhile
    // (with the early data taken), which is 0-RTT all the same.
    if (const auto state = (*c)->State(); !state.HandshakeComplete || state.Used0RTT) {
      log::Debugln("[TUIC] %s dialed with 0-RTT", remote.String());
    }
    // A controller that cannot be set is logged and the connection is used all the same.
    if (auto st = SetCongestionController(**c, opt->CongestionController); !st) {
      log::Debugln("[TUIC] %s congestion controller: %s", remote.String(), st.error());
    }
    auto s = std::make_shared<Session>();
    s->conn = std::move(*c);
    Spawn(authenticate(shared_from_this(), s), "tuic authenticate");
    // Without UDP there is nothing to receive outside the TCP streams, so the loop is not started.
    if (udp) Spawn(receive(weak_from_this(), s, opt->UdpRelayMode != "quic"), "tuic udp receive");
    {
      std::lock_guard l(mu);
      current = s;
    }
    co_return s;
  }

  // Any failure other than the stream limit is returned at once; at the limit the wait is governed
  // by the request's context.
  Task<Result<quic::StreamPtr>> openStream(Context ctx, const SessionPtr& s) {
    auto st = s->conn->TryOpenStream();
    // Before the handshake has told the server's limit (0-RTT), wait for room instead.
    if (!st && st.error() == quic::ErrStreamLimit) st = co_await s->conn->OpenStream(ctx);
    co_return st;
  }

  // From acquire on, each failure has to give the slot back. Before a stream exists that is
  // releaseNow; once StreamConn owns the stream, closing it does so after the delay, and calling
  // releaseNow as well would count it twice.
  Task<Result<net::ConnPtr>> dialTcp(Context ctx, constant::MetadataPtr m, constant::DialerPtr dialer, DialFunc dial) {
    auto got = co_await session(ctx, dialer, dial);
    if (!got) co_return Fail(got.error());
    auto s = *got;
    if (!acquire(*s)) co_return Fail(ErrTooManyOpenStreams);
    auto addr = NewAddress(*m);
    if (!addr) {
      releaseNow(s);
      co_return Fail(addr.error());
    }
    std::vector<uint8_t> head;
    Connect{std::move(*addr)}.AppendTo(head);
    auto st = co_await openStream(ctx, s);
    if (!st) {
      releaseNow(s);
      onError(s, st.error());
      co_return Fail(st.error());
    }
    auto sc = std::make_shared<StreamConn>(std::move(*st), releaseAction(s));
    if (auto w = co_await sc->Write(head); !w) {
      (void)sc->Close();
      onError(s, w.error());
      co_return Fail(w.error());
    }
    auto ec = std::make_shared<EarlyConn>(net::NewBufferedConn(sc), opt->RequestTimeout);
    if (!opt->FastOpen) {
      // On failure ec goes out of scope here, and the stream and its slot go with it.
      if (auto r = co_await ec->Response(); !r) co_return Fail(r.error());
    }
    co_return net::ConnPtr(ec);
  }

  Task<Result<net::PacketConnPtr>> listenUdp(Context ctx, constant::DialerPtr dialer, DialFunc dial);
};

namespace {

// One UDP association of the client.
class ClientPacketConn final : public net::PacketConn {
 public:
  ClientPacketConn(std::shared_ptr<Client::Impl> impl, SessionPtr s, uint32_t id, std::shared_ptr<Inbox> in)
      : impl_(std::move(impl)),
        s_(std::move(s)),
        id_(id),
        in_(std::move(in)),
        native_(impl_->opt->UdpRelayMode != "quic"),
        max_(impl_->opt->MaxUdpRelayPacketSize),
        ex_(task::NewStrand()) {}
  ~ClientPacketConn() override { (void)Close(); }

  Task<Result<std::pair<size_t, net::AddrPort>>> ReadFrom(std::span<uint8_t> buf) override {
    // The coroutine holds its own reference to the inbox while it waits for a packet.
    auto in = in_;
    for (;;) {
      auto p = co_await in->Read();
      if (!p) co_return Fail(p.error());
      auto from = p->ADDR.UDPAddr();
      if (!from) continue;  // replies come from IP addresses; anything else is not ours
      // As with a datagram socket, what does not fit is lost: a 100-byte packet read into a
      // 64-byte buffer returns 64, and the next read starts with the next packet.
      const size_t n = std::min(buf.size(), p->DATA.size());
      std::copy_n(p->DATA.begin(), n, buf.begin());
      co_return std::pair{n, *from};
    }
  }

  Task<Result<size_t>> WriteTo(std::span<const uint8_t> buf, const net::AddrPort& to) override {
    // The limit itself is allowed: with 1252, a payload of 1252 bytes goes out and one of 1253 is
    // refused before anything is sent.
    if (buf.size() > max_) co_return Fail(Sprintf("udp packet too large(%d > %d)", buf.size(), max_));
    if (closed_.load()) co_return Fail(errors::ErrClosed);
    auto st = co_await SendPacket(*s_->conn, native_, id_, to, buf);
    if (!st) {
      impl_->onError(s_, st.error());
      co_return Fail(st.error());
    }
    co_return buf.size();
  }

  // Wakes a waiting reader with ErrClosed, stops delivery by erasing the id, tells the server, and
  // queues the slot for release. The flag makes later calls, including the destructor's, do
  // nothing.
  Status Close() override {
    if (closed_.exchange(true)) return {};
    in_->Close();
    {
      std::lock_guard l(s_->mu);
      s_->assoc.erase(id_);
    }
    Spawn(dissociate(impl_, s_, id_), "tuic dissociate");
    impl_->releaseAction(s_)();
    return {};
  }

  net::Addr LocalAddr() const override { return s_->conn->LocalAddr(); }
  Status SetDeadline(net::Deadline) override { return {}; }
  Status SetReadDeadline(net::Deadline t) override {
    in_->SetDeadline(t);
    return {};
  }
  Status SetWriteDeadline(net::Deadline) override { return {}; }
  task::Executor GetExecutor() const override { return ex_; }

 private:
  // Static, with its own copies of what it needs, because Close may be running from the destructor
  // and the object may be gone before this task finishes. On a connection that has ended there is
  // nobody to tell.
  static Task<void> dissociate(std::shared_ptr<Client::Impl> impl, SessionPtr s, uint32_t id) {
    if (s->conn->Err()) co_return;
    auto st = s->conn->TryOpenUniStream();
    if (!st) {
      impl->onError(s, st.error());
      co_return;
    }
    std::vector<uint8_t> out;
    Dissociate{id}.AppendTo(out);
    auto w = co_await (*st)->Write(out);
    (void)(*st)->CloseWrite();
    if (!w) impl->onError(s, w.error());
  }

  std::shared_ptr<Client::Impl> impl_;
  SessionPtr s_;
  uint32_t id_;
  std::shared_ptr<Inbox> in_;
  bool native_;
  size_t max_;
  task::Executor ex_;
  std::atomic<bool> closed_{false};
};

}  // namespace

// An association takes a slot just like a stream, and from here on ClientPacketConn::Close gives
// it back.
Task<Result<net::PacketConnPtr>> Client::Impl::listenUdp(Context ctx, constant::DialerPtr dialer, DialFunc dial) {
  auto got = co_await session(ctx, dialer, dial);
  if (!got) co_return Fail(got.error());
  auto s = *got;
  if (!acquire(*s)) co_return Fail(ErrTooManyOpenStreams);
  auto in = std::make_shared<Inbox>();
  uint32_t id = 0;
  {
    std::lock_guard l(s->mu);
    // Draws again while the id is in use on this session. The check and the insertion share one
    // lock, so two associations cannot end up with the same id.
    do {
      id = randomAssocId();
    } while (s->assoc.contains(id));
    s->assoc.emplace(id, in);
  }
  co_return net::PacketConnPtr(std::make_shared<ClientPacketConn>(shared_from_this(), s, id, std::move(in)));
}

Client::Client(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

// Closes the current connection at once, whatever its count, unlike Close, which waits for open
// streams. Handed-out connections hold a reference to the Client, so this runs after they have let
// go.
Client::~Client() {
  log::Debugln("Close Tuic Client at %p", static_cast<const void*>(this));
  impl_->closed.store(true);
  impl_->forceClose(nullptr, ErrClientClosed);
}

Task<Result<net::ConnPtr>> Client::DialContextWithDialer(Context ctx, constant::MetadataPtr metadata,
                                                         constant::DialerPtr dialer, DialFunc dial) {
  auto c = co_await impl_->dialTcp(ctx, std::move(metadata), std::move(dialer), std::move(dial));
  if (!c) co_return Fail(c.error());
  // shared_from_this needs the Client to be owned by a shared_ptr, as NewClient arranges.
  co_return net::NewRefConn(std::move(*c), shared_from_this());
}

Task<Result<net::PacketConnPtr>> Client::ListenPacketWithDialer(Context ctx, constant::MetadataPtr,
                                                                constant::DialerPtr dialer, DialFunc dial) {
  auto pc = co_await impl_->listenUdp(ctx, std::move(dialer), std::move(dial));
  if (!pc) co_return Fail(pc.error());
  co_return net::NewRefPacketConn(std::move(*pc), shared_from_this());
}

// Counts the current session alone: after a lost connection the result is 0 until a new one is
// dialed, even if old streams have not been closed yet.
int64_t Client::OpenStreams() const {
  auto s = impl_->currentSession();
  return s ? s->open.load() : 0;
}

void Client::Close() {
  // Set before the count is read. A last release happening at the same time then either sees the
  // flag and closes the session, or has already brought the count to 0 for the check below.
  impl_->closed.store(true);
  auto s = impl_->currentSession();
  if (s && s->open.load() == 0) impl_->forceClose(s, ErrClientClosed);
}

// Does no network work; the first request dials. The udp flag decides whether its sessions run a
// receive loop, so a client meant for associations needs it true.
ClientPtr NewClient(std::shared_ptr<const ClientOption> option, bool udp) {
  auto impl = std::make_shared<Client::Impl>();
  impl->opt = std::move(option);
  impl->udp = udp;
  auto c = std::make_shared<Client>(std::move(impl));
  log::Debugln("New Tuic Client at %p", static_cast<const void*>(c.get()));
  return c;
}

}  // namespace core::transport::tuic
