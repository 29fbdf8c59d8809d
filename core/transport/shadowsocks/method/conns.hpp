// The client connections that the classic methods (none, stream, AEAD) share: a stream that
// puts the request header in front of the first bytes, and a packet connection that puts each
// datagram's address in front of it.
#pragma once

#include <atomic>

#include "core/common/net/upstream.hpp"
#include "core/transport/shadowsocks/method/method.hpp"

namespace core::transport::shadowsocks::method {

// Writes the address header (once) together with the first payload; an empty write sends
// nothing, since an empty chunk would end the stream at the peer.
class headerConn final : public net::ConnWrapper, public net::EarlyConn {
 public:
  headerConn(net::ConnPtr framed, Addr dest) : ConnWrapperOf(std::move(framed)), dest_(dest) {}
  Task<Result<size_t>> Write(std::span<const uint8_t> buf) override;
  net::ConnRoles Roles() noexcept override { return net::RolesOf(this); }
  bool NeedHandshake() const override { return !sent_.load(std::memory_order_acquire); }
  // Sends the header alone now.
  Task<Status> SendHeader();

 private:
  Addr dest_;
  std::atomic<bool> sent_{false};
};

// Datagrams through a framing packet connection (encrypting, or plain for "none"): address
// header, then payload.
class addrPacketConn final : public net::PacketConnWrapper {
 public:
  addrPacketConn(net::PacketConnPtr framed, net::AddrPort server)
      : PacketConnWrapper(std::move(framed)), server_(server) {}
  Task<Result<std::pair<size_t, net::AddrPort>>> ReadFrom(std::span<uint8_t> buf) override;
  Task<Result<size_t>> WriteTo(std::span<const uint8_t> buf, const net::AddrPort& to) override;

 private:
  net::AddrPort server_;
};

}  // namespace core::transport::shadowsocks::method
