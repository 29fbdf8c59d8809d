// The Shadowsocks server inbound on the platform's services ("none", AEAD and 2022 methods):
// every decoded connection and datagram goes to the tunnel's queues. Other cipher names are
// served by the older listener of listener/shadowsocks.
//
//   auto l = New(cfg, tcpIn, udpIn);        // Result<MultiAddrListenerPtr>
//   for (auto& a : (*l)->AddrList()) log("ShadowSocks proxy listening at: %s", a.String());
#pragma once

#include <atomic>
#include <memory>
#include <vector>

#include "core/adapter/inbound/inbound.hpp"
#include "core/adapter/outbound/base.hpp"
#include "core/common/net/tcp.hpp"
#include "core/common/task/channel.hpp"
#include "core/constant/listener.hpp"
#include "core/listener/config/shadowsocks.hpp"
#include "core/listener/shadowsocks/shadowsocks.hpp"
#include "core/transport/shadowsocks/method/service.hpp"

namespace core::listener::shadowsocks_service {

namespace net = common::net;
using adapter::inbound::Additions;
using common::task::Context;
using common::task::Task;

// Turns what a service decodes into the tunnel's work: streams as ConnContexts (UDP over a
// stream as packets), datagrams as PacketAdapters; type ShadowSocks and the listener's additions.
class queueHandler final : public transport::shadowsocks::method::Handler {
 public:
  queueHandler(constant::TCPQueue tcpIn, constant::UDPQueue udpIn, Additions additions)
      : tcpIn_(std::move(tcpIn)), udpIn_(std::move(udpIn)), additions_(std::move(additions)) {}
  Task<void> NewConnection(Context ctx, net::ConnPtr conn, net::Addr source,
                           transport::socks5::Addr destination) override;
  void NewPacket(transport::socks5::Addr destination, std::shared_ptr<constant::UDPPacket> packet) override;

 private:
  Task<void> serveUOT(net::ConnPtr conn);
  static Task<Result<size_t>> writeFrame(net::ConnPtr conn, std::shared_ptr<common::task::Channel<int>> turn,
                                         std::span<const uint8_t> b, net::AddrPort from);
  constant::TCPQueue tcpIn_;
  constant::UDPQueue udpIn_;
  Additions additions_;
};

// Without additions the inbound name is "DEFAULT-SHADOWSOCKS" with no special rules. A cipher
// name the services do not take goes to the older listener (without the additions).
Result<constant::MultiAddrListenerPtr> New(const config::ShadowsocksServer& cfg, constant::TCPQueue tcpIn,
                                           constant::UDPQueue udpIn, std::optional<Additions> additions = {});

// The UDP mapping time-out of every service.
inline constexpr std::chrono::seconds kUDPTimeout{300};

}  // namespace core::listener::shadowsocks_service
