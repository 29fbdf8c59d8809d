/*
 * Sorts incoming datagrams into sessions by client address and port, and serves each session in a
 * task of its own. NewPacket finds or opens the session and queues the datagram; serveSession
 * gives the session to the handler, whose ReadPacket calls drain that queue while WritePacket goes
 * straight to the session's writer. The UDPNat and the tasks share one State, whose mutex guards
 * the session map. A session leaves the map when its task ends, when NewPacket finds it expired,
 * or on Close.
 */
#include "tunstack/udpnat.hpp"

#include <atomic>
#include <map>

#include "core/common/task/channel.hpp"

namespace tunstack {

namespace {

using core::common::errors::ErrEOF;
using core::common::errors::Fail;
using core::common::task::Channel;
using clock_type = std::chrono::steady_clock;

// The destination travels with each datagram because the session key holds the source alone: one
// client port may send to many destinations through one session.
struct Datagram {
  core::common::pool::Buffer payload;
  AddrPort destination;
};

class session final : public PacketConn {
 public:
  session(PacketWriterPtr writer, AddrPort source, std::chrono::seconds timeout)
      : writer_(std::move(writer)),
        source_(std::move(source)),
        timeout_(timeout),
        queue_(UDPNat::kQueue, core::common::task::NewStrand()),
        last_(clock_type::now().time_since_epoch().count()) {}

  bool Offer(Datagram d) {
    // Stored before the send, so a datagram dropped by a full queue still counts as activity.
    last_.store(clock_type::now().time_since_epoch().count(), std::memory_order_relaxed);
    return queue_.TrySend(std::move(d));
  }

  // Idle time runs from the last Offer; replies through WritePacket do not extend it. With a
  // time-out of 300 s the session is expired at exactly 300 s.
  bool Expired(clock_type::time_point now) const {
    const auto last = clock_type::time_point(clock_type::duration(last_.load(std::memory_order_relaxed)));
    return closed_.load() || now - last >= timeout_;
  }

  Task<Result<std::pair<size_t, AddrPort>>> ReadPacket(std::span<uint8_t> buf) override {
    for (;;) {
      // Each pass waits a full time-out afresh, also after an oversized datagram was skipped. A
      // failed receive reaches the reader as ErrEOF.
      auto [ctx, cancel] = Context::WithTimeout(Context::Background(), timeout_);
      auto received = co_await core::common::task::WithContext(ctx, queue_.Receive());
      cancel();
      if (!received) co_return Fail(ErrEOF);
      // A datagram larger than the reader's buffer is dropped whole, never handed on cut.
      if (received->payload.size() > buf.size()) continue;
      std::memcpy(buf.data(), received->payload.data(), received->payload.size());
      co_return std::pair{received->payload.size(), received->destination};
    }
  }

  Task<Result<size_t>> WritePacket(std::span<const uint8_t> payload, AddrPort from) override {
    if (closed_.load()) co_return Fail(core::common::errors::ErrClosed);
    co_return writer_->WritePacket(payload, from);
  }

  Status Close() override {
    // Close may be called by NewPacket, UDPNat::Close and serveSession for the same session; the
    // exchange lets one of them close the queue.
    if (!closed_.exchange(true)) queue_.Close();
    return Status{};
  }

  AddrPort LocalAddr() const override { return source_; }

 private:
  PacketWriterPtr writer_;
  const AddrPort source_;
  const std::chrono::seconds timeout_;
  Channel<Datagram> queue_;
  // Clock ticks kept as a plain number so they can be atomic: NewPacket's first Offer runs without
  // the map's lock while another call may be reading them in Expired.
  std::atomic<clock_type::rep> last_;
  std::atomic<bool> closed_{false};
};

using Key = std::pair<core::common::net::IP, uint16_t>;

}  // namespace

struct UDPNat::State {
  HandlerPtr handler;
  std::chrono::seconds timeout;
  std::mutex mu;
  std::map<Key, std::shared_ptr<session>> sessions;

  // Compares the pointer as well as the key: an expired session may already have been replaced
  // under its key when its task ends, and erasing by key alone would remove the successor.
  void forget(const Key& k, const session* s) {
    std::lock_guard l(mu);
    if (auto it = sessions.find(k); it != sessions.end() && it->second.get() == s) sessions.erase(it);
  }
};

UDPNat::UDPNat(HandlerPtr handler, std::chrono::seconds timeout) : st_(std::make_shared<State>()) {
  st_->handler = std::move(handler);
  st_->timeout = timeout;
}

UDPNat::~UDPNat() { Close(); }

namespace {

core::common::task::Task<void> serveSession(std::shared_ptr<UDPNat::State> st, std::shared_ptr<session> s, Key key,
                                            Description d);

}  // namespace

bool UDPNat::NewPacket(const AddrPort& source, const AddrPort& destination, core::common::pool::Buffer payload,
                       const std::function<PacketWriterPtr()>& writer) {
  const Key key{source.addr, source.port};
  const auto now = clock_type::now();
  std::shared_ptr<session> s;
  {
    std::lock_guard l(st_->mu);
    if (auto it = st_->sessions.find(key); it != st_->sessions.end()) {
      if (!it->second->Expired(now)) return it->second->Offer({std::move(payload), destination});
      (void)it->second->Close();
      st_->sessions.erase(it);
    }
    // A new session: the ones that went idle go first.
    for (auto it = st_->sessions.begin(); it != st_->sessions.end();) {
      if (it->second->Expired(now)) {
        (void)it->second->Close();
        it = st_->sessions.erase(it);
      } else {
        ++it;
      }
    }
    // writer() runs with mu held, so it must not call back into this UDPNat: the mutex is not
    // recursive.
    s = std::make_shared<session>(writer(), source, st_->timeout);
    st_->sessions.emplace(key, s);
  }
  // Queued before the task is spawned, so the handler's first read need not wait for another
  // datagram.
  s->Offer({std::move(payload), destination});
  core::common::task::Spawn(serveSession(st_, s, key, Description{{}, source, destination}), "tun udp session");
  return true;
}

size_t UDPNat::Sessions() const {
  std::lock_guard l(st_->mu);
  return st_->sessions.size();
}

void UDPNat::Close() {
  std::map<Key, std::shared_ptr<session>> all;
  {
    std::lock_guard l(st_->mu);
    // Once the map is swapped out, the closing below needs no lock, and a task that ends later
    // finds nothing to forget.
    all.swap(st_->sessions);
  }
  for (auto& [_, s] : all) (void)s->Close();
}

namespace {

// Takes its shared pointers by value, so the coroutine keeps state and session alive after
// NewPacket has returned. Closing before forgetting makes later writes fail with ErrClosed, even
// if the handler kept the connection.
core::common::task::Task<void> serveSession(std::shared_ptr<UDPNat::State> st, std::shared_ptr<session> s, Key key,
                                            Description d) {
  auto served = st->handler->NewPacketConnection(Context::Background(), s, std::move(d));
  auto r = co_await std::move(served);
  if (!r) st->handler->NewError(Context::Background(), r.error());
  (void)s->Close();
  st->forget(key, s.get());
}

}  // namespace

}  // namespace tunstack
