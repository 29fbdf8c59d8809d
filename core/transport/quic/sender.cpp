#include <cstring>

#include "core/common/task/runtime.hpp"
#include "core/transport/quic/endpoint.hpp"

namespace core::transport::quic {

namespace {
// Datagrams waiting for the socket; beyond this they are dropped, as a full network queue would.
constexpr size_t kSendQueue = 1024;
// Runs one caller of SendQueued writes before the task takes over the rest: a caller that
// keeps finding more queued by the others is not kept from its own work for long.
constexpr size_t kInlineRuns = 64;

size_t datagrams(size_t len, size_t segment) { return (len + segment - 1) / segment; }
}  // namespace

Sender::Sender(net::PacketConnPtr pc, bool own) : pc_(std::move(pc)), batch_(BatchSocket::For(pc_, own)) {}

Sender::~Sender() = default;

size_t Sender::MaxRunBytes() { return BatchSocket::kMaxRunBytes; }
size_t Sender::MaxRunSegments() { return BatchSocket::kMaxRunSegments; }

void Sender::Push(const uint8_t* data, size_t n, const net::AddrPort& to) { PushRun({data, n}, n, to); }

void Sender::PushRun(std::span<const uint8_t> data, size_t segment, const net::AddrPort& to) {
  Enqueue(data, segment, to);
  SendQueued();
}

void Sender::Enqueue(std::span<const uint8_t> data, size_t segment, const net::AddrPort& to) {
  if (data.empty() || segment == 0) return;
  std::lock_guard l(mu_);
  if (closeAfter_) return;
  queueCopy(data, segment, to);
}

void Sender::Enqueue(common::pool::Buffer run, size_t segment, const net::AddrPort& to) {
  if (!run || run.size() == 0 || segment == 0) return;
  std::lock_guard l(mu_);
  if (closeAfter_) return;
  // Any other packet connection takes one datagram at a time.
  if (!batch_) {
    queueCopy(run.Bytes(), segment, to);
    return;
  }
  (void)queue(std::move(run), segment, to);
}

bool Sender::queue(common::pool::Buffer run, size_t segment, const net::AddrPort& to) {
  const size_t count = datagrams(run.size(), segment);
  if (queuedDatagrams_ + count > kSendQueue) return false;
  queue_.push_back(Queued{std::move(run), segment, 0, to});
  queuedDatagrams_ += count;
  return true;
}

void Sender::queueCopy(std::span<const uint8_t> data, size_t segment, const net::AddrPort& to) {
  // The batched socket takes the run as it is; any other packet connection one datagram at a
  // time.
  const size_t step = batch_ ? data.size() : segment;
  for (size_t off = 0; off < data.size(); off += step) {
    const size_t len = std::min(step, data.size() - off);
    if (queuedDatagrams_ + datagrams(len, segment) > kSendQueue) return;
    auto buf = common::pool::Get(static_cast<int64_t>(len));
    if (!buf) return;
    std::memcpy(buf.data(), data.data() + off, len);
    if (!queue(std::move(buf), segment, to)) return;
  }
}

Sender::Queued Sender::pop() {
  Queued q = std::move(queue_[head_++]);
  if (head_ == queue_.size()) {
    queue_.clear();
    head_ = 0;
  } else if (head_ >= 64 && head_ * 2 >= queue_.size()) {
    // What was written goes, so that a queue never empty stays bounded.
    queue_.erase(queue_.begin(), queue_.begin() + static_cast<std::ptrdiff_t>(head_));
    head_ = 0;
  }
  return q;
}

void Sender::putBack(Queued q) {
  if (head_ > 0) {
    queue_[--head_] = std::move(q);
  } else {
    queue_.insert(queue_.begin(), std::move(q));
  }
}

void Sender::done(const Queued& q) { queuedDatagrams_ -= datagrams(q.data.size(), q.segment); }

void Sender::idle(std::unique_lock<std::mutex>& l) {
  busy_ = false;
  const bool close = closeAfter_;
  l.unlock();
  if (close) (void)pc_->Close();
}

void Sender::SendQueued() {
  std::unique_lock l(mu_);
  if (busy_ || head_ == queue_.size()) return;
  busy_ = true;
  if (batch_) {
    for (size_t runs = 0; head_ < queue_.size() && runs < kInlineRuns; ++runs) {
      Queued q = pop();
      l.unlock();
      const auto rest = q.data.Bytes().subspan(q.sent);
      auto r = batch_->TrySend(rest, q.segment, q.to);
      l.lock();
      if (r && *r < rest.size()) {
        // The socket is full: the rest waits for room, written by the task.
        q.sent += *r;
        putBack(std::move(q));
        break;
      }
      // Written, or failed: a failed write is a lost datagram, QUIC's to recover.
      done(q);
    }
    if (head_ == queue_.size()) {
      idle(l);
      return;
    }
  }
  // busy_ stays set: the task writes from here on.
  l.unlock();
  startDrain();
}

void Sender::startDrain() {
  // Outside the lock: a task spawned onto an idle strand may start running right here.
  common::task::Spawn(pc_->GetExecutor(), drain(shared_from_this()), "quic sender");
}

void Sender::CloseWhenDrained() {
  bool now = false, drainRest = false;
  {
    std::lock_guard l(mu_);
    closeAfter_ = true;
    if (!busy_) {
      now = head_ == queue_.size();
      // Queued by a connection that has not written it out yet: the task does, then closes.
      drainRest = busy_ = !now;
    }
  }
  if (now) (void)pc_->Close();
  if (drainRest) startDrain();
}

// keep holds the sender from the task's creation on: the connections that push may all be
// gone before the task first runs.
Task<void> Sender::drain([[maybe_unused]] std::shared_ptr<Sender> keep) {
  for (;;) {
    Queued q;
    {
      std::unique_lock l(mu_);
      if (head_ == queue_.size()) {
        idle(l);
        co_return;
      }
      q = pop();
    }
    if (batch_) {
      auto rest = q.data.Bytes().subspan(q.sent);
      while (!rest.empty()) {
        auto r = co_await batch_->Send(rest, q.segment, q.to);
        if (!r || *r == 0) break;
        rest = rest.subspan(std::min(*r, rest.size()));
      }
    } else {
      (void)co_await pc_->WriteTo(q.data.Bytes(), q.to);
    }
    std::lock_guard l(mu_);
    done(q);
  }
}

void SendRun::Add(std::span<const uint8_t> d) {
  if (d.empty()) return;
  if (len_ > 0 && (ended_ || d.size() > segment_ || len_ + d.size() > Sender::MaxRunBytes() ||
                   count_ >= Sender::MaxRunSegments())) {
    Flush();
  }
  if (!buf_) buf_ = common::pool::Get(static_cast<int64_t>(Sender::MaxRunBytes()));
  if (!buf_ || d.size() > buf_.size()) {
    s_.Enqueue(d, d.size(), to_);
    return;
  }
  std::memcpy(buf_.data() + len_, d.data(), d.size());
  if (len_ == 0) {
    segment_ = d.size();
  } else if (d.size() < segment_) {
    ended_ = true;
  }
  len_ += d.size();
  ++count_;
}

void SendRun::Flush() {
  if (len_ > 0) {
    if (len_ * 2 < buf_.capacity()) {
      // A short run is copied out, and the block kept for the next.
      s_.Enqueue(std::span<const uint8_t>(buf_.data(), len_), segment_, to_);
    } else {
      (void)buf_.Resize(len_);
      s_.Enqueue(std::move(buf_), segment_, to_);
      buf_ = {};
    }
  }
  len_ = 0;
  count_ = 0;
  segment_ = 0;
  ended_ = false;
}

}  // namespace core::transport::quic
