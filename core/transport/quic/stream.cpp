/*
 * Keeps a stream's receive and send buffers and offers them to the application as coroutine reads
 * and writes. The engine feeds StreamState through Received, Acked and the ending calls, and
 * drains it with CopyAt and Sent; StreamImpl is the application's side of the same object. State
 * changes happen under the connection's lock, and SendQueued follows after it is released. Readers
 * park on the stream's own list and writers on the connection's, so a change must wake the list of
 * whoever is waiting for it.
 */
#include "core/transport/quic/stream.hpp"

#include <algorithm>
#include <cstring>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace core::transport::quic {

namespace asio = boost::asio;
namespace errors = common::errors;

void StreamState::Received(const uint8_t* data, size_t n, bool fin) {
  // Bytes for a side that was stopped or has failed are dropped, the end flag with them.
  if (readStopped || readErr) return;
  if (inPos > 0 && inPos == in.size()) {
    in.clear();
    inPos = 0;
  }
  in.insert(in.end(), data, data + n);
  if (fin) finRecv = true;
  WakeReader();
}

void StreamState::WakeReader() {
  std::lock_guard l(reader.Mutex());
  reader.WakeAll();
}

// Zero means nothing is buffered, or an empty out, which Read rules out beforehand. A partial take
// only moves inPos; the storage is cleared once all of it is read.
size_t StreamState::Take(std::span<uint8_t> out) {
  const size_t n = std::min(out.size(), in.size() - inPos);
  if (n == 0) return 0;
  std::memcpy(out.data(), in.data() + inPos, n);
  inPos += n;
  if (inPos == in.size()) {
    in.clear();
    inPos = 0;
  }
  return n;
}

void StreamState::Queue(std::span<const uint8_t> data) {
  chunks.emplace_back(data.begin(), data.end());
  written += data.size();
}

// With chunkBase 100 and chunks of 10 and 20 bytes, offset 105 and room for 12: the first chunk
// gives its last 5 bytes, offset becomes 110, and the second gives 7. Less than out.size() comes
// back when the written data ends first.
size_t StreamState::CopyAt(uint64_t offset, std::span<uint8_t> out) const {
  size_t n = 0;
  uint64_t off = chunkBase;
  for (const auto& c : chunks) {
    const uint64_t end = off + c.size();
    if (end > offset && n < out.size()) {
      const size_t skip = offset > off ? static_cast<size_t>(offset - off) : 0;
      const size_t take = std::min(c.size() - skip, out.size() - n);
      std::memcpy(out.data() + n, c.data() + skip, take);
      n += take;
      offset += take;
    }
    if (n == out.size()) break;
    off = end;
  }
  return n;
}

void StreamState::Sent(uint64_t n, bool fin) {
  sent += n;
  // The end counts as sent only when no written byte is still unsent.
  if (fin && sent == written) finSent = true;
}

void StreamState::Acked(uint64_t upTo) {
  // An older, smaller acknowledgement changes nothing. Chunks go only whole: with chunks of 10 and
  // 20 from offset 0, upTo 15 frees the first and moves chunkBase to 10.
  ackedTo = std::max(ackedTo, upTo);
  while (!chunks.empty() && chunkBase + chunks.front().size() <= ackedTo) {
    chunkBase += chunks.front().size();
    chunks.pop_front();
  }
}

void StreamState::Closed(std::optional<uint64_t> code) {
  closed = true;
  // A side that already finished properly gets no error: after finRecv a reader still drains the
  // buffer and then sees EOF. A missing code is reported as 0.
  if (!finRecv && !readErr && CanRead()) readErr = StreamResetError(code.value_or(0), true);
  if (!writeErr && CanWrite() && !finSent) writeErr = StreamResetError(code.value_or(0), true);
  WakeReader();
}

void StreamState::ResetByPeer(uint64_t code) {
  if (!readErr) readErr = StreamResetError(code, true);
  in.clear();
  inPos = 0;
  WakeReader();
}

void StreamState::StoppedByPeer(uint64_t code) {
  if (!writeErr) writeErr = StreamResetError(code, true);
}

void StreamState::Fail(const Error& e) {
  // The first error of each side stays, so a later connection failure does not hide an earlier
  // reset.
  if (!readErr) readErr = e;
  if (!writeErr) writeErr = e;
  WakeReader();
}

namespace {

// A default-constructed deadline means none and never expires.
bool expired(net::Deadline d) { return d != net::Deadline{} && d <= std::chrono::steady_clock::now(); }
std::optional<task::TimePoint> limit(net::Deadline d) {
  if (d == net::Deadline{}) return std::nullopt;
  return d;
}

class StreamImpl final : public Stream {
 public:
  StreamImpl(std::shared_ptr<StreamHost> conn, std::shared_ptr<StreamState> s)
      : conn_(std::move(conn)), s_(std::move(s)), ex_(task::NewStrand()) {}
  ~StreamImpl() override { (void)Close(); }

  int64_t StreamID() const override { return s_->id; }

  Task<Result<size_t>> Read(std::span<uint8_t> buf) override {
    if (buf.empty()) co_return size_t{0};
    auto conn = conn_;
    auto s = s_;
    std::unique_lock lk(conn->Mutex());
    if (!s->CanRead()) co_return Fail("quic: read on a send-only stream");
    for (;;) {
      if (userClosed_) co_return Fail(errors::ErrClosed);
      // A passed deadline fails the read even with bytes waiting; they stay for the next one.
      if (expired(s->readDeadline)) co_return Fail(errors::ErrTimeout);
      // Bytes that arrived before the end are still read (a reset by the peer drops them).
      if (size_t n = s->Take(buf)) {
        conn->Consumed(s->id, n);
        conn->Changed().WakeAll();
        lk.unlock();
        conn->SendQueued();
        co_return n;
      }
      if (s->finRecv) co_return Fail(errors::ErrEOF);
      if (s->readErr) co_return Fail(*s->readErr);
      // Taken before the connection's lock is let go, so no wake between the checks and the
      // park is lost.
      const auto deadline = limit(s->readDeadline);
      std::unique_lock rl(s->reader.Mutex());
      lk.unlock();
      auto token = asio::as_tuple(asio::use_awaitable);
      auto [ec] = co_await s->reader.Wait(rl, deadline, token);
      lk.lock();
      // A timeout goes round the loop instead of returning, so that a deadline moved in the
      // meantime is judged by its new value.
      if (ec && ec != asio::error::timed_out) co_return Fail(errors::ErrCanceled);
    }
  }

  Task<Result<size_t>> Write(std::span<const uint8_t> buf) override {
    auto conn = conn_;
    auto s = s_;
    std::unique_lock lk(conn->Mutex());
    if (!s->CanWrite()) co_return Fail("quic: write on a receive-only stream");
    size_t done = 0;
    for (;;) {
      if (userClosed_ || s->finQueued) co_return Fail(errors::ErrClosed);
      if (s->writeErr) co_return Fail(*s->writeErr);
      if (expired(s->writeDeadline)) co_return Fail(errors::ErrTimeout);
      const uint64_t bufferLimit = conn->SendBufferLimit();
      // With a limit of 100 and 70 unacknowledged, a 50-byte write queues 30, parks, and queues
      // the rest as acknowledgements make room. The first test also keeps the subtraction from
      // wrapping.
      if (s->Unacked() < bufferLimit && done < buf.size()) {
        const size_t n = std::min<uint64_t>(buf.size() - done, bufferLimit - s->Unacked());
        s->Queue(buf.subspan(done, n));
        done += n;
        conn->Flush();
        // The packets go out with the lock let go. Everything queued is written: what the
        // peer does from here on is for the next call to see.
        lk.unlock();
        conn->SendQueued();
        if (done == buf.size()) co_return done;
        lk.lock();
        continue;
      }
      if (done == buf.size()) co_return done;
      auto woke = co_await conn->Park(lk, limit(s->writeDeadline), nullptr);
      if (!woke && !(woke.error() == errors::ErrTimeout)) co_return Fail(woke.error());
    }
  }

  Status Close() override {
    {
      std::lock_guard l(conn_->Mutex());
      if (userClosed_) return {};
      userClosed_ = true;
      // The end is queued behind bytes already written, so closing does not discard them. After a
      // write error there is nothing left to end.
      if (s_->CanWrite() && !s_->finQueued && !s_->writeErr) {
        s_->finQueued = true;
      }
      // The peer is asked to stop only while more could still arrive.
      if (s_->CanRead() && !s_->finRecv && !s_->readErr && !s_->closed) {
        s_->readStopped = true;
        conn_->ShutdownRead(s_->id, 0);
      }
      s_->WakeReader();
      conn_->Flush();
    }
    conn_->SendQueued();
    return {};
  }

  Status CloseWrite() override {
    {
      std::lock_guard l(conn_->Mutex());
      if (userClosed_) return Fail(errors::ErrClosed);
      if (!s_->CanWrite()) return {};
      s_->finQueued = true;
      conn_->Flush();
    }
    conn_->SendQueued();
    return {};
  }

  void CancelRead(uint64_t code) override {
    {
      std::lock_guard l(conn_->Mutex());
      if (s_->readErr || s_->closed) return;
      s_->readStopped = true;
      s_->readErr = StreamResetError(code, false);
      conn_->ShutdownRead(s_->id, code);
      s_->WakeReader();
      conn_->Changed().WakeAll();
    }
    conn_->SendQueued();
  }

  void CancelWrite(uint64_t code) override {
    {
      std::lock_guard l(conn_->Mutex());
      if (s_->writeErr || s_->closed) return;
      // writeErr makes HasToSend false, so bytes still queued are no longer offered for sending.
      s_->writeErr = StreamResetError(code, false);
      conn_->ShutdownWrite(s_->id, code);
      conn_->Changed().WakeAll();
    }
    conn_->SendQueued();
  }

  net::Addr LocalAddr() const override { return conn_->LocalAddr(); }
  net::Addr RemoteAddr() const override { return net::Addr{"udp", conn_->RemoteAddr(), {}}; }

  Status SetDeadline(net::Deadline t) override {
    return set([t](StreamState& s) { s.readDeadline = s.writeDeadline = t; });
  }
  Status SetReadDeadline(net::Deadline t) override {
    return set([t](StreamState& s) { s.readDeadline = t; });
  }
  Status SetWriteDeadline(net::Deadline t) override {
    return set([t](StreamState& s) { s.writeDeadline = t; });
  }
  task::Executor GetExecutor() const override { return ex_; }

 private:
  template <class F>
  Status set(F change) {
    std::lock_guard l(conn_->Mutex());
    if (userClosed_) return Fail(errors::ErrClosed);
    change(*s_);
    // A parked Read and a parked Write each computed their wait from the old deadline; waking both
    // lists makes them take the new one.
    s_->WakeReader();
    conn_->Changed().WakeAll();
    return {};
  }

  std::shared_ptr<StreamHost> conn_;
  std::shared_ptr<StreamState> s_;
  task::Executor ex_;
  bool userClosed_ = false;  // guarded by the connection's lock
};

}  // namespace

StreamPtr NewStream(std::shared_ptr<StreamHost> conn, std::shared_ptr<StreamState> s) {
  return std::make_shared<StreamImpl>(std::move(conn), std::move(s));
}

}  // namespace core::transport::quic
