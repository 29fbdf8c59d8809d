// The redirect listener: connections that the firewall redirected to its port (an nftables or
// iptables REDIRECT rule) reach the tunnel with the destination they were first sent to.
//
//   auto l = Listener::New("127.0.0.1:7892", tunnel::TCPIn(), {});
#pragma once

#include <atomic>
#include <memory>
#include <string>

#include "core/adapter/inbound/inbound.hpp"
#include "core/common/net/tcp.hpp"
#include "core/constant/listener.hpp"
#include "core/listener/base.hpp"

namespace core::listener::redir {

namespace net = common::net;
using adapter::inbound::Additions;

class Listener final : public PortListener {
 public:
  static Result<std::shared_ptr<Listener>> New(std::string addr, constant::TCPQueue in, Additions additions);
};

// The destination a redirected connection was sent to before the firewall turned it here
// (SO_ORIGINAL_DST); the platform's error where there is none.
Result<net::AddrPort> parserPacket(const net::Conn& conn);

}  // namespace core::listener::redir
