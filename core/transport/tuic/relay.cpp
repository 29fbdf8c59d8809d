/*
 * Encodes one UDP payload as a Packet command and sends it over a QUIC connection, as a datagram
 * or on a unidirectional stream opened for it alone.
 */
#include "core/transport/tuic/relay.hpp"

namespace core::transport::tuic {

Task<Status> SendPacket(quic::Connection& conn, bool native, uint32_t assocId, const net::AddrPort& from,
                        std::span<const uint8_t> payload) {
  std::vector<uint8_t> out;
  // 32 spare bytes cover the largest overhead here, 27 for an IPv6 sender: 11 fixed bytes and 16
  // of address.
  out.reserve(payload.size() + 32);
  Packet{assocId, NewAddressAddrPort(from), {payload.begin(), payload.end()}}.AppendTo(out);
  if (native) co_return conn.SendDatagram(out);
  auto s = conn.TryOpenUniStream();
  if (!s) co_return Fail(s.error());
  auto w = co_await (*s)->Write(out);
  (void)(*s)->CloseWrite();
  if (!w) co_return Fail(w.error());
  co_return Status{};
}

}  // namespace core::transport::tuic
