#include "core/common/net/relay.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <exception>

#ifdef __linux__
#include <sys/socket.h>
#endif

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include "core/common/net/splice.hpp"
#include "core/common/pool/pool.hpp"
#include "core/common/task/event.hpp"
#include "core/common/net/upstream.hpp"

namespace core::common::net {

namespace {

// Runs a and b at once and returns when both have ended: a in this task, b in a task of its
// own on the same executor. Lighter than a parallel group, whose state every relayed
// connection would hold while it is open. An exception of either is rethrown here.
Task<void> both(Task<void> a, Task<void> b) {
  task::Event done;
  auto err = std::make_shared<std::exception_ptr>();
  auto ex = co_await boost::asio::this_coro::executor;
  auto onEnd = [done, err](std::exception_ptr e) mutable {
    *err = e;
    done.Set();
  };
  boost::asio::co_spawn(ex, std::move(b), task::WithOwnSignal(std::move(onEnd)));
  co_await std::move(a);
  (void)co_await done.Wait();
  if (*err) std::rethrow_exception(*err);
}

// The watch of a relay with limits: when bytes last moved, whether a direction has ended, and a
// timer due when the limit in force runs out, which then closes both ends. The timer is only
// started while a limit is in force (with the default limits: once a direction has ended), and
// its handler is a plain callback, not a task: most relays end without it ever firing.
// Everything but `last` is touched on the relay's executor only (both directions and the
// timer's handler run there).
struct relayWatch : std::enable_shared_from_this<relayWatch> {
  relayWatch(RelayLimits l, task::Executor ex, ConnPtr a, ConnPtr b)
      : limits(l), timer(std::move(ex)), left(std::move(a)), right(std::move(b)) {}
  RelayLimits limits;
  std::atomic<int64_t> last{now()};
  bool halfClosed = false;
  bool over = false;
  boost::asio::steady_timer timer;
  ConnPtr left, right;

  static int64_t now() { return std::chrono::steady_clock::now().time_since_epoch().count(); }
  void touch() { last.store(now(), std::memory_order_relaxed); }
  // The limit in force now; zero for none.
  task::Duration limit() const {
    task::Duration l = limits.idle;
    if (halfClosed && limits.halfCloseLinger > task::Duration::zero() &&
        (l == task::Duration::zero() || limits.halfCloseLinger < l)) {
      l = limits.halfCloseLinger;
    }
    return l;
  }
  // Starts the timer for the limit in force (replacing a pending one), or closes both ends when
  // it has already run out.
  void arm() {
    const task::Duration l = limit();
    if (over || l == task::Duration::zero()) return;
    const auto due = std::chrono::steady_clock::time_point(
                         std::chrono::steady_clock::duration(last.load(std::memory_order_relaxed))) +
                     std::chrono::duration_cast<std::chrono::steady_clock::duration>(l);
    if (std::chrono::steady_clock::now() >= due) {
      over = true;
      (void)left->Close();
      (void)right->Close();
      return;
    }
    timer.expires_at(due);  // cancels a pending wait: its handler sees operation_aborted
    timer.async_wait([self = shared_from_this()](boost::system::error_code ec) {
      if (!ec) self->arm();  // due: bytes may have moved since, which moves the due time
    });
  }
  // One direction has ended: from now on the linger counts.
  void directionEnded() {
    if (halfClosed) return;
    halfClosed = true;
    touch();
    arm();
  }
  void end() {
    over = true;
    timer.cancel();
  }
};
using WatchPtr = std::shared_ptr<relayWatch>;

void touch(relayWatch* w) {
  if (w) w->touch();
}

// A direction takes a buffer of the pool's largest class to copy through, rather than the
// 20 KiB that protocol codecs ask for: each write of up to 64 KiB leaves as one large segment,
// and fewer, larger reads and writes per byte make the buffered relay markedly faster
// (bench/relay_bench). It holds one only while bytes flow: a source read straight from its
// socket takes the buffer once bytes are there; any other source is read into a small one
// after a read that brought less than a small one holds, so that an idle direction waits with
// that alone.
constexpr size_t kRelayBufferSize = 65536;
constexpr size_t kIdleReadSize = 2048;
// Once reads fill the large buffer, a direction is in bulk and reads into one of this size,
// which it keeps until a read brings less than the large buffer holds: a sealing destination
// then sends 512 KiB of records per system call, and each process of a chain wakes the next
// an eighth as often per byte (on loopback the wake-ups, not the copies, were what grew with
// the number of writes: a pair of cores went from ~750 to ~900 MB/s with 256 KiB -> 512 KiB).
// Beyond the pool's classes, so a plain block, held only in bulk.
constexpr size_t kBulkBufferSize = 524288;

// The buffer of a direction's next read: small while it trickles, large while bytes flow, the
// bulk one (kept across reads) while reads (nearly) fill the large one. Nearly: a decrypting
// source hands out whole records, which never fill it exactly (four Shadowsocks chunks are
// 65,400 bytes, four VMess ones 65,216); a read of a quarter of it ends the bulk.
class readBuffers {
 public:
  // At most `most` bytes (what a limited copy has left).
  std::span<uint8_t> Next(uint64_t most = UINT64_MAX) {
    if (bulkOn_) {
      if (!bulk_) bulk_ = pool::Buffer(kBulkBufferSize);
      return bulk_.Bytes().first(static_cast<size_t>(std::min<uint64_t>(bulk_.size(), most)));
    }
    buf_ = pool::Get(static_cast<int64_t>(std::min<uint64_t>(next_, most)));
    return buf_.Bytes();
  }
  // After a read of n bytes into what Next gave.
  void Got(size_t n) {
    const bool filled = !bulkOn_ && buf_.size() == kRelayBufferSize && n >= kRelayBufferSize * 3 / 4;
    buf_ = pool::Buffer();
    if (filled) {
      bulkOn_ = true;
      hold_.Take();
    } else if (bulkOn_ && n < kRelayBufferSize / 4) {
      bulkOn_ = false;
      bulk_ = pool::Buffer();
      hold_.Release();
    }
    next_ = n >= kIdleReadSize ? kRelayBufferSize : kIdleReadSize;
  }

 private:
  pool::Buffer buf_, bulk_;
  size_t next_ = kIdleReadSize;
  bool bulkOn_ = false;
  task::BulkHold hold_;  // while in bulk
};

// How a direction's outcome reaches the other side: its end of stream as a half-close, a
// failure as a close (which ends the opposite direction too, since it reads from there).
void finish(const Status& result, Conn& dst, relayWatch* w) {
  if (result) {
    (void)dst.CloseWrite();
    if (w) w->directionEnded();
  } else {
    (void)dst.Close();
  }
}

// The end of a source's stream is a success.
Status endOf(const Error& e) {
  if (e == errors::ErrEOF) return {};
  return Fail(e);
}

// Copies any source: a read that filled the small buffer, or brought at least as much, means
// bytes are flowing, so the next one takes the large buffer; a read smaller than that means
// the source trickles and the next read likely waits, in a small buffer. A decrypting source
// hands out what is left of a record after a full small read: that is no sign of a pause, and
// reading it into the small buffer would cut every record into small writes.
Task<Status> copyStream(Conn& src, Conn& dst, relayWatch* watch) {
  readBuffers bufs;
  for (;;) {
    auto buf = bufs.Next();
    auto n = co_await src.Read(buf);
    if (!n) co_return endOf(n.error());
    auto w = co_await dst.Write(buf.first(*n));
    if (!w) co_return Fail(w.error());
    touch(watch);
    bufs.Got(*n);
  }
}

// Tells the counting wrappers of an end about n bytes read out of it, or written into it.
void countRead(const SpliceEnd& e, size_t n) {
  for (const auto& c : e.counters) c->CountRead(n);
}
void countWritten(const SpliceEnd& e, size_t n) {
  for (const auto& c : e.counters) c->CountWritten(n);
}

// Sends what the buffered layers above src already read on to dst, ahead of the bytes read
// past them; dstEnd, when dst is the plain socket of a bypassed end, hears of them too.
Task<Status> sendWaiting(const SpliceEnd& src, Conn& dst, const SpliceEnd* dstEnd) {
  for (const auto& b : src.buffered) {
    while (b->Buffered() > 0) {
      auto waiting = b->Reader().BufferedBytes();
      if (auto w = co_await dst.Write(waiting); !w) co_return Fail(w.error());
      countRead(src, waiting.size());
      if (dstEnd) countWritten(*dstEnd, waiting.size());
      (void)co_await b->Discard(waiting.size());
    }
  }
  co_return Status{};
}

#ifdef __linux__
// Copies from a source read straight from its socket, past its wrappers: the buffer is taken
// only once the socket has bytes, and given back before the next wait.
Task<Status> copyFromSocket(const SpliceEnd& src, Conn& dst, relayWatch* watch) {
  if (auto st = co_await sendWaiting(src, dst, nullptr); !st) co_return st;
  pool::Buffer bulk;  // while reads fill the large buffer
  task::BulkHold hold;
  for (;;) {
    pool::Buffer buf;
    auto take = [&buf, &bulk](int fd) -> long {
      if (!bulk) buf = pool::Get(static_cast<int64_t>(kRelayBufferSize));
      pool::Buffer& into = bulk ? bulk : buf;
      ssize_t n;
      do {
        n = ::recv(fd, into.data(), into.size(), 0);
      } while (n < 0 && errno == EINTR);
      if (n <= 0) {
        const int saved = errno;
        buf = pool::Buffer();
        // Nothing waiting: the bulk is over for now, and the wait holds no buffer.
        if (n < 0 && saved == EAGAIN) bulk = pool::Buffer();
        errno = saved;
      }
      return n;
    };
    auto n = co_await src.tcp->ReadWith(SocketCall(take), false);
    if (!n) co_return endOf(n.error());
    countRead(src, *n);
    auto got = (bulk ? bulk : buf).Bytes().first(*n);
    auto w = co_await dst.Write(got);
    if (!w) co_return Fail(w.error());
    touch(watch);
    // Full reads: the next ones go into the bulk buffer; a read short of the large buffer
    // gives it back.
    if (!bulk && *n == kRelayBufferSize) {
      bulk = pool::Buffer(kBulkBufferSize);
    } else if (bulk && *n < kRelayBufferSize) {
      bulk = pool::Buffer();
    }
    // The thread is held off its CPU from the first full read to the first short one: a wait
    // in between (the bulk buffer given back) is no end of the bulk.
    if (bulk) {
      hold.Take();
    } else {
      hold.Release();
    }
  }
}
#endif

Task<void> copyOneWay(ConnPtr src, ConnPtr dst, std::optional<SpliceEnd> srcEnd, WatchPtr watch) {
#ifdef __linux__
  if (srcEnd) {
    finish(co_await copyFromSocket(*srcEnd, *dst, watch.get()), *dst, watch.get());
    co_return;
  }
#endif
  finish(co_await copyStream(*src, *dst, watch.get()), *dst, watch.get());
}

#ifdef __linux__
// Sends what the buffered layers above src already read, then splices the rest.
Task<Status> spliceStream(const SpliceEnd& src, const SpliceEnd& dst, relayWatch* watch) {
  if (auto st = co_await sendWaiting(src, *dst.tcp, &dst); !st) co_return st;
  std::function<void(size_t)> moved;
  if (!src.counters.empty() || !dst.counters.empty() || watch) {
    moved = [&src, &dst, watch](size_t n) {
      countRead(src, n);
      countWritten(dst, n);
      touch(watch);
    };
  }
  // The direction's end becomes dst's half-close at once (finish).
  co_return co_await SpliceOneWay(src.tcp, dst.tcp, std::move(moved), std::nullopt, true);
}

// The relay holds both ends until both directions are over.
Task<void> spliceOneWay(const SpliceEnd& src, const SpliceEnd& dst, WatchPtr watch) {
  finish(co_await spliceStream(src, dst, watch.get()), *dst.tcp, watch.get());
}
#endif

// One direction of at most n bytes (all of src's stream without n), by the relay's means.
Task<Status> copyUpTo(const ConnPtr& src, const ConnPtr& dst, std::optional<uint64_t> n, relayWatch* watch) {
  uint64_t left = n.value_or(UINT64_MAX);
#ifdef __linux__
  auto s = FindSpliceEnd(src), d = FindSpliceEnd(dst);
  if (s && d && s->tcp != d->tcp) {
    // What the buffered layers above src hold goes first, as far as it belongs to the n bytes.
    for (const auto& b : s->buffered) {
      while (b->Buffered() > 0 && left > 0) {
        auto waiting = b->Reader().BufferedBytes();
        waiting = waiting.first(static_cast<size_t>(std::min<uint64_t>(waiting.size(), left)));
        if (auto w = co_await d->tcp->Write(waiting); !w) co_return Fail(w.error());
        countRead(*s, waiting.size());
        countWritten(*d, waiting.size());
        touch(watch);
        (void)co_await b->Discard(waiting.size());
        left -= waiting.size();
      }
    }
    if (n && left == 0) co_return Status{};
    std::function<void(size_t)> moved = [&s, &d, watch](size_t k) {
      countRead(*s, k);
      countWritten(*d, k);
      touch(watch);
    };
    std::optional<uint64_t> limit;
    if (n) limit = left;
    co_return co_await SpliceOneWay(s->tcp, d->tcp, std::move(moved), limit);
  }
#endif
  readBuffers bufs;
  while (!n || left > 0) {
    auto buf = bufs.Next(left);
    auto r = co_await src->Read(buf);
    if (!r) {
      if (r.error() == errors::ErrEOF && n) co_return Fail(errors::ErrUnexpectedEOF);
      co_return endOf(r.error());
    }
    auto w = co_await dst->Write(buf.first(*r));
    if (!w) co_return Fail(w.error());
    touch(watch);
    left -= *r;
    bufs.Got(*r);
  }
  co_return Status{};
}

}  // namespace

std::optional<SpliceEnd> FindSpliceEnd(const ConnPtr& c) {
  SpliceEnd end;
  for (ConnPtr at = c; at;) {
    const ConnRoles r = at->Roles();
    if (r.tcp) {
      end.tcp = std::shared_ptr<TcpConn>(std::move(at), r.tcp);
      return end;
    }
    const auto* w = r.wrapper;
    if (!w) return std::nullopt;
    if (r.counter) {
      end.counters.push_back(std::shared_ptr<ByteCounter>(at, r.counter));
      at = w->Upstream();
      continue;
    }
    if (!w->WriterReplaceable()) return std::nullopt;
    if (r.buffered) {
      // Its waiting bytes are sent ahead of the spliced ones.
      if (r.buffered->Buffered() > 0) end.buffered.push_back(std::shared_ptr<BufferedConn>(at, r.buffered));
    } else if (!w->ReaderReplaceable()) {
      return std::nullopt;
    }
    at = w->Upstream();
  }
  return std::nullopt;
}

Task<void> Relay(ConnPtr left, ConnPtr right, RelayLimits limits) {
  WatchPtr watch;
  if (limits.idle > task::Duration::zero() || limits.halfCloseLinger > task::Duration::zero()) {
    watch = std::make_shared<relayWatch>(limits, co_await boost::asio::this_coro::executor, left, right);
    watch->arm();
  }
#ifdef __linux__
  auto l = FindSpliceEnd(left), r = FindSpliceEnd(right);
  if (l && r && l->tcp == r->tcp) l = r = std::nullopt;  // one socket on both sides: copy as is
  if (l && r) {
    co_await both(spliceOneWay(*l, *r, watch), spliceOneWay(*r, *l, watch));
  } else {
    co_await both(copyOneWay(left, right, std::move(l), watch), copyOneWay(right, left, std::move(r), watch));
  }
#else
  co_await both(copyOneWay(left, right, std::nullopt, watch), copyOneWay(right, left, std::nullopt, watch));
#endif
  if (watch) watch->end();
  (void)left->Close();
  (void)right->Close();
}

Task<Status> Copy(ConnPtr src, ConnPtr dst, std::optional<uint64_t> n, RelayLimits limits) {
  WatchPtr watch;
  if (limits.idle > task::Duration::zero()) {
    watch = std::make_shared<relayWatch>(RelayLimits{.idle = limits.idle}, co_await boost::asio::this_coro::executor,
                                         src, dst);
    watch->arm();
  }
  auto st = co_await copyUpTo(src, dst, n, watch.get());
  if (watch) watch->end();
  co_return st;
}

}  // namespace core::common::net
