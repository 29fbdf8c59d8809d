// How a Hysteria client reaches its server: the packet connection under QUIC chosen by the
// protocol (plain UDP, hopping over a port list, or the "wechat-video" header), each optionally
// obfuscated, and the QUIC dial over it. The packet connection belongs to the QUIC connection
// it was made for: it is closed, and a hop task ended, as soon as that connection ends.
//
//   ClientTransport t;
//   auto conn = co_await t.QUICDial("udp", "h.test:443", "", quicConfig, obfs, 10s, dialer);
#pragma once

#include <chrono>
#include <string>

#include "core/transport/hysteria/obfs/obfs.hpp"
#include "core/transport/hysteria/utils/utils.hpp"
#include "core/transport/quic/conn.hpp"

namespace core::transport::hysteria::transport {

namespace net = common::net;
using common::task::Task;
using Duration = std::chrono::nanoseconds;

class ClientTransport {
 public:
  // The time-out of the TCP dialer (the protocol needs no TCP; kept for the settings).
  Duration DialerTimeout = std::chrono::seconds(8);

  // The packet connection for protocol ("" or "udp", "wechat-video"; "faketcp" and anything
  // else fail) to the resolved server.
  Task<Result<net::PacketConnPtr>> quicPacketConn(std::string protocol, net::AddrPort server, std::string serverText,
                                                  std::string serverPorts, obfs::ObfuscatorPtr obfs,
                                                  Duration hopInterval, utils::PacketDialerPtr dialer) const;

  // Resolves server, builds the packet connection and dials QUIC over it (no 0-RTT), under the
  // dialer's context. cfg's ServerName defaults to the host of server.
  // A plain TCP connection to addr within DialerTimeout, and a UDP socket on any local address
  // and port; the client itself needs neither.
  Task<Result<net::ConnPtr>> DialTCP(net::AddrPort addr) const;
  Result<net::PacketConnPtr> ListenUDP() const;

  Task<Result<quic::ConnectionPtr>> QUICDial(std::string protocol, std::string server, std::string serverPorts,
                                             quic::Config cfg, obfs::ObfuscatorPtr obfs, Duration hopInterval,
                                             utils::PacketDialerPtr dialer) const;
};

// Packet connections made by QUICDial that are still open.
int LivePacketConns();

}  // namespace core::transport::hysteria::transport
