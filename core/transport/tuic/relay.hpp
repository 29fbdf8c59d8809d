// What the TUIC client and server share on a live connection: sending one Packet the way the
// association relays (one datagram, or a unidirectional stream of its own), and the close code a
// client leaves with.
#pragma once

#include <cstdint>
#include <span>

#include "core/transport/quic/conn.hpp"
#include "core/transport/tuic/protocol.hpp"

namespace core::transport::tuic {

// The application close code of a connection the client ends.
inline constexpr uint64_t kCloseClient = 0xFFFFFFF0;

// Sends the Packet {assocId, from, payload} as one datagram (native) or on a new unidirectional
// stream closed after it. payload must stay valid until the task ends.
Task<Status> SendPacket(quic::Connection& conn, bool native, uint32_t assocId, const net::AddrPort& from,
                        std::span<const uint8_t> payload);

}  // namespace core::transport::tuic
