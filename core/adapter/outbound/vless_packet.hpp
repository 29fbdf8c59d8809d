// Plain VLESS UDP: one destination per stream, each datagram behind its 16-bit length.
#pragma once

#include <atomic>

#include "core/common/net/conn.hpp"

namespace core::adapter::outbound {

namespace net = common::net;
using common::task::Task;

// The largest datagram a session sends: what servers read into one buffer.
inline constexpr size_t vlessMaxDatagram = 8192;

class vlessPacketConn final : public net::PacketConn {
 public:
  vlessPacketConn(net::ConnPtr c, net::AddrPort rAddr) : conn_(std::move(c)), rAddr_(rAddr) {}

  // One datagram; the source is always the session's destination. One larger than buf is cut
  // to it and the rest dropped (Truncated() counts it), never handed out as more datagrams.
  Task<Result<std::pair<size_t, net::AddrPort>>> ReadFrom(std::span<uint8_t> buf) override;
  // Sends buf to the session's destination whatever `to` says. An empty datagram sends
  // nothing; one over vlessMaxDatagram is refused.
  Task<Result<size_t>> WriteTo(std::span<const uint8_t> buf, const net::AddrPort& to) override;
  Status Close() override { return conn_->Close(); }
  net::Addr LocalAddr() const override { return conn_->LocalAddr(); }
  Status SetDeadline(net::Deadline t) override { return conn_->SetDeadline(t); }
  Status SetReadDeadline(net::Deadline t) override { return conn_->SetReadDeadline(t); }
  Status SetWriteDeadline(net::Deadline t) override { return conn_->SetWriteDeadline(t); }
  common::task::Executor GetExecutor() const override { return conn_->GetExecutor(); }

  uint64_t Truncated() const { return truncated_.load(std::memory_order_relaxed); }

 private:
  net::ConnPtr conn_;
  net::AddrPort rAddr_;
  std::atomic<uint64_t> truncated_{0};
};

}  // namespace core::adapter::outbound
