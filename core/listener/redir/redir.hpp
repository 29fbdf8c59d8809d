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

namespace core::listener::redir {

namespace net = common::net;
using adapter::inbound::Additions;

class Listener {
 public:
  static Result<std::shared_ptr<Listener>> New(std::string addr, constant::TCPQueue in, Additions additions);
  ~Listener();
  std::string RawAddress() const { return addr_; }
  std::string Address() const { return listener_->LocalAddr().String(); }
  Status Close();

 private:
  std::shared_ptr<net::TcpListener> listener_;
  std::string addr_;
  std::shared_ptr<std::atomic<bool>> closed_ = std::make_shared<std::atomic<bool>>(false);
};

// The destination a redirected connection was sent to before the firewall turned it here
// (SO_ORIGINAL_DST); the platform's error where there is none.
Result<net::AddrPort> parserPacket(const net::Conn& conn);

}  // namespace core::listener::redir
