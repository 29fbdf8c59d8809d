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
#include "core/listener/handler/handler.hpp"
#include "core/listener/shadowsocks/shadowsocks.hpp"
#include "core/transport/shadowsocks/method/service.hpp"

namespace core::listener::shadowsocks_service {

namespace net = common::net;
using adapter::inbound::Additions;
using common::task::Context;
using common::task::Task;

// The service's calls, passed to the bridge: streams (UDP over a stream too) and datagrams with
// type ShadowSocks and the listener's additions.
class queueHandler final : public transport::shadowsocks::method::Handler {
 public:
  queueHandler(constant::TCPQueue tcpIn, constant::UDPQueue udpIn, Additions additions)
      : h_(std::make_shared<handler::ListenerHandler>(std::move(tcpIn), std::move(udpIn), constant::Type::SHADOWSOCKS,
                                                      std::move(additions))) {}
  Task<void> NewConnection(Context ctx, net::ConnPtr conn, net::Addr source,
                           transport::socks5::Addr destination) override;
  void NewPacket(transport::socks5::Addr destination, std::shared_ptr<constant::UDPPacket> packet) override;

 private:
  handler::ListenerHandlerPtr h_;
};

// Without additions the inbound name is "DEFAULT-SHADOWSOCKS" with no special rules. A cipher
// name the services do not take goes to the older listener.
Result<constant::MultiAddrListenerPtr> New(const config::ShadowsocksServer& cfg, constant::TCPQueue tcpIn,
                                           constant::UDPQueue udpIn, std::optional<Additions> additions = {});

// The UDP mapping time-out of every service.
inline constexpr std::chrono::seconds kUDPTimeout{300};

}  // namespace core::listener::shadowsocks_service
