#include "core/common/task/runtime.hpp"
#include "core/transport/quic/endpoint.hpp"

namespace core::transport::quic {

namespace {
// Datagrams waiting for the socket; beyond this they are dropped, as a full network queue would.
constexpr size_t kSendQueue = 1024;
}  // namespace

void Sender::Push(const uint8_t* data, size_t n, const net::AddrPort& to) {
  {
    std::lock_guard l(mu_);
    if (closeAfter_ || queue_.size() >= kSendQueue) return;
    queue_.emplace_back(std::vector<uint8_t>(data, data + n), to);
    if (running_) return;
    running_ = true;
  }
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
    std::pair<std::vector<uint8_t>, net::AddrPort> pkt;
    {
      std::unique_lock l(mu_);
      if (queue_.empty()) {
        running_ = false;
        const bool close = closeAfter_;
        l.unlock();
        if (close) (void)pc_->Close();
        co_return;
      }
      pkt = std::move(queue_.front());
      queue_.pop_front();
    }
    // A lost datagram is QUIC's to recover; a failed write is one.
    (void)co_await pc_->WriteTo(pkt.first, pkt.second);
  }
}

}  // namespace core::transport::quic
