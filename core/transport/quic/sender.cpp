#include <cstring>

#include "core/common/task/runtime.hpp"
#include "core/transport/quic/endpoint.hpp"

namespace core::transport::quic {

namespace {
// Datagrams waiting for the socket; beyond this they are dropped, as a full network queue would.
constexpr size_t kSendQueue = 1024;

size_t datagrams(size_t len, size_t segment) { return (len + segment - 1) / segment; }
}  // namespace

Sender::Sender(net::PacketConnPtr pc, bool own) : pc_(std::move(pc)), batch_(BatchSocket::For(pc_, own)) {}

Sender::~Sender() = default;

size_t Sender::MaxRunBytes() { return BatchSocket::kMaxRunBytes; }
size_t Sender::MaxRunSegments() { return BatchSocket::kMaxRunSegments; }

void Sender::Push(const uint8_t* data, size_t n, const net::AddrPort& to) { PushRun({data, n}, n, to); }

void Sender::PushRun(std::span<const uint8_t> data, size_t segment, const net::AddrPort& to) {
  if (data.empty() || segment == 0) return;
  {
    std::lock_guard l(mu_);
    if (closeAfter_) return;
    if (batch_ && !running_ && head_ == queue_.size()) {
      // Nothing queued ahead: straight to the socket. A failed write is a lost datagram,
      // QUIC's to recover.
      auto r = batch_->TrySend(data, segment, to);
      if (!r || *r >= data.size()) return;
      data = data.subspan(*r);
    }
    queue(data, segment, to);
    if (running_ || head_ == queue_.size()) return;
    running_ = true;
  }
  startDrain();
}

void Sender::queue(std::span<const uint8_t> data, size_t segment, const net::AddrPort& to) {
  // With the lock held. The batched socket takes the run as it is; any other packet connection
  // one datagram at a time.
  const size_t step = batch_ ? data.size() : segment;
  for (size_t off = 0; off < data.size(); off += step) {
    const size_t len = std::min(step, data.size() - off);
    const size_t count = datagrams(len, segment);
    if (queuedDatagrams_ + count > kSendQueue) return;
    auto buf = common::pool::Get(static_cast<int64_t>(len));
    if (!buf) return;
    std::memcpy(buf.data(), data.data() + off, len);
    queue_.push_back(Queued{std::move(buf), segment, to});
    queuedDatagrams_ += count;
  }
}

void Sender::startDrain() {
  // Outside the lock: a task spawned onto an idle strand may start running right here.
  common::task::Spawn(pc_->GetExecutor(), drain(shared_from_this()), "quic sender");
}

void Sender::CloseWhenDrained() {
  bool now;
  {
    std::lock_guard l(mu_);
    closeAfter_ = true;
    now = !running_;
  }
  if (now) (void)pc_->Close();
}

// keep holds the sender from the task's creation on: the connections that push may all be
// gone before the task first runs.
Task<void> Sender::drain([[maybe_unused]] std::shared_ptr<Sender> keep) {
  for (;;) {
    Queued q;
    {
      std::unique_lock l(mu_);
      if (head_ == queue_.size()) {
        queue_.clear();
        head_ = 0;
        running_ = false;
        const bool close = closeAfter_;
        l.unlock();
        if (close) (void)pc_->Close();
        co_return;
      }
      q = std::move(queue_[head_++]);
      if (head_ >= 64 && head_ * 2 >= queue_.size()) {
        // What was written goes, so that a queue never empty stays bounded.
        queue_.erase(queue_.begin(), queue_.begin() + static_cast<std::ptrdiff_t>(head_));
        head_ = 0;
      }
    }
    if (batch_) {
      auto rest = q.data.Bytes();
      while (!rest.empty()) {
        auto r = co_await batch_->Send(rest, q.segment, q.to);
        if (!r || *r == 0) break;
        rest = rest.subspan(std::min(*r, rest.size()));
      }
    } else {
      (void)co_await pc_->WriteTo(q.data.Bytes(), q.to);
    }
    std::lock_guard l(mu_);
    queuedDatagrams_ -= datagrams(q.data.size(), q.segment);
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
    s_.Push(d.data(), d.size(), to_);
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
  if (len_ > 0) s_.PushRun({buf_.data(), len_}, segment_, to_);
  len_ = 0;
  count_ = 0;
  segment_ = 0;
  ended_ = false;
}

}  // namespace core::transport::quic
