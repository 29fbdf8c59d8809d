// Plain VLESS UDP: one destination per stream, each datagram behind its 16-bit length.
#pragma once

#include <atomic>

#include "core/common/net/conn.hpp"
#include "core/common/net/framereader.hpp"
#include "core/common/net/upstream.hpp"

namespace core::adapter::outbound {

namespace net = common::net;
using common::task::Task;

// The largest datagram a session sends: what servers read into one buffer.
inline constexpr size_t vlessMaxDatagram = 8192;

class vlessPacketConn final : public net::PacketConnOver<net::ConnPtr> {
 public:
  vlessPacketConn(net::ConnPtr c, net::AddrPort rAddr) : PacketConnOver(std::move(c)), rAddr_(rAddr) {}

  // One datagram; the source is always the session's destination. One larger than buf is
  // dropped whole (Oversized() counts it) and the read goes on with the next.
  Task<Result<std::pair<size_t, net::AddrPort>>> ReadFrom(std::span<uint8_t> buf) override;
  // Sends buf to the session's destination whatever `to` says. An empty datagram sends
  // nothing; one over vlessMaxDatagram is refused.
  Task<Result<size_t>> WriteTo(std::span<const uint8_t> buf, const net::AddrPort& to) override;

  uint64_t Oversized() const { return oversized_.load(std::memory_order_relaxed); }

 private:
  net::AddrPort rAddr_;
  net::FrameReader frame_;  // one reader at a time
  std::atomic<uint64_t> oversized_{0};
};

// A packet connection seen as a message stream: each Write one datagram, each Read one (the
// stream the packet-address encoding runs over). Closing, addresses and deadlines are the
// packet connection's.
class datagramStream final : public net::Conn {
 public:
  explicit datagramStream(net::PacketConnPtr pc, net::ConnPtr stream)
      : pc_(std::move(pc)), stream_(std::move(stream)) {}

  Task<Result<size_t>> Read(std::span<uint8_t> buf) override;
  Task<Result<size_t>> Write(std::span<const uint8_t> buf) override;
  Status Close() override { return pc_->Close(); }
  Status CloseWrite() override { return stream_->CloseWrite(); }
  net::Addr LocalAddr() const override { return stream_->LocalAddr(); }
  net::Addr RemoteAddr() const override { return stream_->RemoteAddr(); }
  Status SetDeadline(net::Deadline t) override { return pc_->SetDeadline(t); }
  Status SetReadDeadline(net::Deadline t) override { return pc_->SetReadDeadline(t); }
  Status SetWriteDeadline(net::Deadline t) override { return pc_->SetWriteDeadline(t); }
  common::task::Executor GetExecutor() const override { return pc_->GetExecutor(); }

 private:
  net::PacketConnPtr pc_;
  net::ConnPtr stream_;
};

}  // namespace core::adapter::outbound
