#include "core/common/net/bindconn.hpp"

namespace core::common::net {

Task<Result<size_t>> BindPacketConn::Read(std::span<uint8_t> buf) {
  for (;;) {
    auto got = co_await pc_->ReadFrom(buf);
    if (!got) co_return Fail(got.error());
    // The kernel filters other senders on a connected socket; the check stays for datagrams
    // that queued before the socket was connected, and for packet connections of other kinds.
    if (from_ == Senders::Any || (Unmap(got->second.addr) == Unmap(peer_.addr) && got->second.port == peer_.port)) {
      co_return got->first;
    }
  }
}

Status BindPacketConn::CloseWrite() { return Fail("close write: a packet connection has no half-close"); }

Addr BindPacketConn::LocalAddr() const {
  Addr a = pc_->LocalAddr();
  if (a == Addr{}) return Addr{"udp", AddrPort{IPv4::any(), 0}, ""};
  return a;
}

std::shared_ptr<BindPacketConn> NewBindPacketConn(PacketConnPtr pc, AddrPort peer, Senders from) {
  return std::make_shared<BindPacketConn>(std::move(pc), std::move(peer), from);
}

}  // namespace core::common::net
