#include "core/common/net/relay.hpp"

#include <exception>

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
  boost::asio::co_spawn(ex, std::move(b), std::move(onEnd));
  co_await std::move(a);
  (void)co_await done.Wait();
  if (*err) std::rethrow_exception(*err);
}

// The copy buffer of one direction is the pool's largest class rather than the 20 KiB that
// protocol codecs ask for: each write of up to 64 KiB leaves as one large segment, and fewer,
// larger reads and writes per byte make the buffered relay markedly faster (bench/relay_bench).
// The price is 128 KiB per buffered connection instead of 64 KiB.
constexpr size_t kRelayBufferSize = 65536;

// How a direction's outcome reaches the other side: its end of stream as a half-close, a
// failure as a close (which ends the opposite direction too, since it reads from there).
void finish(const Status& result, Conn& dst) {
  if (result) {
    (void)dst.CloseWrite();
  } else {
    (void)dst.Close();
  }
}

Task<Status> copyStream(Conn& src, Conn& dst) {
  pool::Buffer storage = pool::Get(kRelayBufferSize);
  storage.Resize(storage.capacity());
  std::span<uint8_t> buf = storage.Bytes();
  for (;;) {
    auto n = co_await src.Read(buf);
    if (!n) {
      if (n.error() == errors::ErrEOF) co_return Status{};
      co_return Fail(n.error());
    }
    auto w = co_await dst.Write(buf.first(*n));
    if (!w) co_return Fail(w.error());
  }
}

Task<void> copyOneWay(ConnPtr src, ConnPtr dst) { finish(co_await copyStream(*src, *dst), *dst); }

#ifdef __linux__
// Tells the counting wrappers of both ends about n bytes moved from src to dst.
void countMoved(const SpliceEnd& src, const SpliceEnd& dst, size_t n) {
  for (const auto& c : src.counters) c->CountRead(n);
  for (const auto& c : dst.counters) c->CountWritten(n);
}

// Sends what the buffered layers above src already read, then splices the rest.
Task<Status> spliceStream(const SpliceEnd& src, const SpliceEnd& dst) {
  for (const auto& b : src.buffered) {
    while (b->Buffered() > 0) {
      auto waiting = b->Reader().BufferedBytes();
      if (auto w = co_await dst.tcp->Write(waiting); !w) co_return Fail(w.error());
      countMoved(src, dst, waiting.size());
      (void)co_await b->Discard(waiting.size());
    }
  }
  std::function<void(size_t)> moved;
  if (!src.counters.empty() || !dst.counters.empty()) {
    moved = [&src, &dst](size_t n) { countMoved(src, dst, n); };
  }
  co_return co_await SpliceOneWay(src.tcp, dst.tcp, std::move(moved));
}

Task<void> spliceOneWay(SpliceEnd src, SpliceEnd dst) { finish(co_await spliceStream(src, dst), *dst.tcp); }
#endif

}  // namespace

std::optional<SpliceEnd> FindSpliceEnd(const ConnPtr& c) {
  SpliceEnd end;
  for (ConnPtr at = c; at;) {
    if (auto tcp = std::dynamic_pointer_cast<TcpConn>(at)) {
      end.tcp = std::move(tcp);
      return end;
    }
    const auto* w = dynamic_cast<const WithUpstream*>(at.get());
    if (!w) return std::nullopt;
    if (auto counter = std::dynamic_pointer_cast<ByteCounter>(at)) {
      end.counters.push_back(std::move(counter));
      at = w->Upstream();
      continue;
    }
    if (!w->WriterReplaceable()) return std::nullopt;
    if (auto b = std::dynamic_pointer_cast<BufferedConn>(at)) {
      // Its waiting bytes are sent ahead of the spliced ones.
      if (b->Buffered() > 0) end.buffered.push_back(std::move(b));
    } else if (!w->ReaderReplaceable()) {
      return std::nullopt;
    }
    at = w->Upstream();
  }
  return std::nullopt;
}

Task<void> Relay(ConnPtr left, ConnPtr right) {
#ifdef __linux__
  auto l = FindSpliceEnd(left), r = FindSpliceEnd(right);
  if (l && r && l->tcp != r->tcp) {
    co_await both(spliceOneWay(*l, *r), spliceOneWay(*r, *l));
  } else {
    co_await both(copyOneWay(left, right), copyOneWay(right, left));
  }
#else
  co_await both(copyOneWay(left, right), copyOneWay(right, left));
#endif
  (void)left->Close();
  (void)right->Close();
}

}  // namespace core::common::net
