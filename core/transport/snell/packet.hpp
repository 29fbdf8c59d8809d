// Version 3's UDP over a Snell stream: each packet to the server is one chunk of
// 0x01 | address | payload, each chunk from the server one packet of ip version | address |
// port | payload.
//
//   co_await WriteUDPHeader(*s, 3);
//   auto pc = std::make_shared<packetConn>(s);
//   co_await pc->WriteTo(payload, {ip, 53});
#pragma once

#include <utility>

#include "core/common/task/mutex.hpp"
#include "core/transport/snell/snell.hpp"
#include "core/transport/socks5/socks5.hpp"

namespace core::transport::snell {

// What one chunk of the stream carries, and so one packet to the server in all: command byte,
// address and payload.
inline constexpr size_t kMaxPacketPayload = 16383;
// The buffer one server packet is read into.
inline constexpr size_t kPacketBuffer = 16384;

// Sends payload to addr (a SOCKS address) as packets of at most kMaxPacketPayload bytes in
// all, each a single write, so no packet crosses two chunks.
Task<Result<size_t>> WritePacket(net::Conn& w, socks5::AddrView addr, std::span<const uint8_t> payload);
// One server packet: its source and the payload bytes that fit dst (the rest is dropped).
// "insufficient UDP length" or "ip version invalid" for a malformed packet.
Task<Result<std::pair<size_t, net::AddrPort>>> ReadPacket(net::Conn& r, std::span<uint8_t> dst);

// A UDP session over a Snell stream in UDP mode; readers and writers are each serialised.
class packetConn final : public net::PacketConnOver<SnellPtr> {
 public:
  // Each chunk of s is one packet from now on.
  explicit packetConn(SnellPtr s);
  Task<Result<std::pair<size_t, net::AddrPort>>> ReadFrom(std::span<uint8_t> buf) override;
  Task<Result<size_t>> WriteTo(std::span<const uint8_t> buf, const net::AddrPort& to) override;

 private:
  common::task::AsyncMutex rMux_, wMux_;
};

extern const Error ErrInsufficientUDPLength;  // "insufficient UDP length"
extern const Error ErrIPVersionInvalid;       // "ip version invalid"

}  // namespace core::transport::snell
