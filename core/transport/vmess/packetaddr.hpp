// The packet-address encoding: UDP to many destinations over a stream that carries one datagram
// per message (a VMess UDP body), announced by a fixed marker destination. Each datagram is
// prefixed with its address: type (1 IPv4, 2 IPv6) || address || BE16 port. Client to server
// the address is the destination, server to client the source. Domain names cannot be carried.
//
//   auto pc = NewPacketAddrConn(vmessUdpStream);     // its request went to PacketAddrHost:443
//   co_await pc->WriteTo(payload, {ip, 53});
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <utility>

#include "core/common/errors/errors.hpp"
#include "core/common/net/conn.hpp"

namespace core::transport::vmess {

namespace net = common::net;
using common::task::Task;

inline constexpr std::string_view PacketAddrHost = "sp.packet-addr.v2fly.arpa";
inline constexpr uint16_t PacketAddrPort = 443;

inline constexpr uint8_t PacketAddrTypeIPv4 = 1;
inline constexpr uint8_t PacketAddrTypeIPv6 = 2;
inline constexpr size_t MaxPacketAddrLen = 1 + 16 + 2;

extern const Error ErrPacketAddr;  // "packet addr: malformed address"

// The prefix length for that address (an IPv4-mapped IPv6 address is sent as IPv4).
size_t PacketAddrLen(const net::AddrPort& a);
// Writes the prefix at the front of out (MaxPacketAddrLen bytes suffice); returns its length.
size_t PutPacketAddr(std::span<uint8_t> out, const net::AddrPort& a);
// Splits a datagram into its address and payload; ErrPacketAddr for an unknown type or too
// few bytes.
Result<std::pair<net::AddrPort, std::span<const uint8_t>>> SplitPacketAddr(std::span<const uint8_t> b);

// The packet connection over a message stream: every Write of the stream carries one datagram
// and every Read returns one (as the VMess UDP stream does).
net::PacketConnPtr NewPacketAddrConn(net::ConnPtr stream);

}  // namespace core::transport::vmess
