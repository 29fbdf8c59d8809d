// A packet connection used as a stream towards one peer: each Write is one datagram to the
// peer, each Read one datagram (from anyone, or from the peer alone). It stays a packet
// connection as well. This is what a dial of a "udp" network hands back, so DNS exchanges and
// UDP adapters treat both transports as a Conn.
//
//   ConnPtr c = NewBindPacketConn(udp, peer);                       // through a relay chain
//   ConnPtr d = NewBindPacketConn(socket, peer, Senders::PeerOnly);  // a connected UDP socket
#pragma once

#include <memory>

#include "core/common/net/conn.hpp"

namespace core::common::net {

// Whose datagrams Read returns.
enum class Senders {
  Any,       // a relay may answer from another address than the one asked
  PeerOnly,  // others are skipped: a stray or forged datagram never reads as the answer
};

class BindPacketConn final : public Conn, public PacketConn {
 public:
  BindPacketConn(PacketConnPtr pc, AddrPort peer, Senders from = Senders::Any)
      : pc_(std::move(pc)), peer_(std::move(peer)), from_(from) {}

  // One datagram; the sender's address is dropped and an empty datagram reads as 0 bytes.
  Task<Result<size_t>> Read(std::span<uint8_t> buf) override;
  // One datagram to the peer.
  Task<Result<size_t>> Write(std::span<const uint8_t> buf) override { return pc_->WriteTo(buf, peer_); }
  // Datagrams have no half-close: always fails.
  Status CloseWrite() override;
  // The packet connection's address, or udp 0.0.0.0:0 when it has none.
  Addr LocalAddr() const override;
  Addr RemoteAddr() const override { return Addr{"udp", peer_, ""}; }

  Task<Result<std::pair<size_t, AddrPort>>> ReadFrom(std::span<uint8_t> buf) override { return pc_->ReadFrom(buf); }
  Task<Result<size_t>> WriteTo(std::span<const uint8_t> buf, const AddrPort& to) override {
    return pc_->WriteTo(buf, to);
  }
  Status Close() override { return pc_->Close(); }
  Status SetDeadline(Deadline t) override { return pc_->SetDeadline(t); }
  Status SetReadDeadline(Deadline t) override { return pc_->SetReadDeadline(t); }
  Status SetWriteDeadline(Deadline t) override { return pc_->SetWriteDeadline(t); }
  task::Executor GetExecutor() const override { return pc_->GetExecutor(); }

 private:
  PacketConnPtr pc_;
  AddrPort peer_;
  Senders from_;
};

std::shared_ptr<BindPacketConn> NewBindPacketConn(PacketConnPtr pc, AddrPort peer, Senders from = Senders::Any);

}  // namespace core::common::net
