// The bridge from the protocol services (the Shadowsocks and VMess servers, the TUN stack) to
// the tunnel's queues: each decoded stream becomes a connection record and each decoded
// datagram a packet, stamped with the service's inbound type and the listener's additions.
// A stream to the UDP-over-TCP address carries datagrams instead.
//
//   auto h = std::make_shared<ListenerHandler>(tcpIn, udpIn, constant::Type::VMESS, additions);
//   co_await h->NewConnection(ctx, conn, source, destination);   // returns once the tunnel closed it
#pragma once

#include <memory>
#include <span>

#include "core/adapter/inbound/inbound.hpp"
#include "core/constant/listener.hpp"
#include "core/constant/metadata.hpp"
#include "core/transport/socks5/socks5.hpp"
#include "core/transport/vmess/server.hpp"

namespace core::listener::handler {

namespace net = common::net;
namespace socks5 = transport::socks5;
using common::task::Context;
using common::task::Task;

// Datagram buffers: 16384 bytes with 1024 of head room, so one datagram holds at most 15360.
inline constexpr size_t kPacketBuffer = 16384;
inline constexpr size_t kHeadRoom = 1024;
inline constexpr size_t kMaxDatagram = kPacketBuffer - kHeadRoom;

// What a service passes for a flow of datagrams: one datagram and its destination per read,
// replies written with the address they came from.
using PacketConn = transport::vmess::PacketSession;
using PacketConnPtr = std::shared_ptr<PacketConn>;

class ListenerHandler {
 public:
  ListenerHandler(constant::TCPQueue tcpIn, constant::UDPQueue udpIn, constant::Type type,
                  adapter::inbound::Additions additions)
      : TcpIn(std::move(tcpIn)), UdpIn(std::move(udpIn)), Type(type), Additions(std::move(additions)) {}

  // Hands the stream to the tunnel and returns once it has been closed (the first Close of
  // what the tunnel holds). extra: the call's own additions, applied after the handler's.
  Task<Status> NewConnection(Context ctx, net::ConnPtr conn, net::Addr source, socks5::Addr destination,
                             adapter::inbound::Additions extra = {});
  // Offers every datagram of conn to the tunnel until conn ends; closed-connection errors end it
  // quietly. A reply longer than kMaxDatagram is refused with an error, never cut.
  Task<Status> NewPacketConnection(Context ctx, PacketConnPtr conn, net::Addr source,
                                   adapter::inbound::Additions extra = {});
  // One datagram a service decoded itself; offered without waiting (dropped when full).
  void NewPacket(const socks5::Addr& destination, std::shared_ptr<constant::UDPPacket> packet,
                 adapter::inbound::Additions extra = {});
  // A failure the service met on its own: "<type> listener get error: <err>".
  void NewError(Context ctx, const Error& err) const;

  const constant::TCPQueue TcpIn;
  const constant::UDPQueue UdpIn;
  const constant::Type Type;
  const adapter::inbound::Additions Additions;

 private:
  adapter::inbound::Additions merged(const adapter::inbound::Additions& extra) const;
};
using ListenerHandlerPtr = std::shared_ptr<ListenerHandler>;

// Whether a destination is the UDP-over-TCP address.
bool IsUDPOverTCP(const socks5::Addr& destination);

// The datagrams of a UDP-over-TCP stream (version 1 framing) as a packet connection; a frame
// longer than kMaxDatagram ends it with "short buffer".
PacketConnPtr NewUDPOverTCPConn(net::ConnPtr stream);

}  // namespace core::listener::handler
