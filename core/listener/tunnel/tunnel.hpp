// Port forwards: a listener that sends everything it receives to one fixed destination,
// optionally through one named proxy; a TCP forward and a UDP forward.
//
//   auto f = Listener::New("127.0.0.1:6553", "8.8.8.8:53", "", tunnel::TCPIn(), {});
//   auto u = PacketConn::NewUDP("127.0.0.1:6553", "8.8.8.8:53", "", tunnel::UDPIn(), {});
#pragma once

#include <atomic>
#include <memory>
#include <string>

#include "core/adapter/inbound/inbound.hpp"
#include "core/common/net/tcp.hpp"
#include "core/constant/listener.hpp"
#include "core/transport/socks5/socks5.hpp"
#include "core/listener/base.hpp"

namespace core::listener::tunnel {

namespace net = common::net;
using adapter::inbound::Additions;
using common::task::Task;

class Listener final : public PortListener {
 public:
  // "invalid target address %s" for a target that does not parse (the socket is closed again).
  static Result<std::shared_ptr<Listener>> New(std::string addr, std::string target, std::string proxy,
                                               constant::TCPQueue in, Additions additions);
};

class PacketConn {
 public:
  static Result<std::shared_ptr<PacketConn>> NewUDP(std::string addr, std::string target, std::string proxy,
                                                    constant::UDPQueue in, Additions additions);
  ~PacketConn();
  std::string RawAddress() const { return addr_; }
  std::string Address() const { return conn_->LocalAddr().String(); }
  Status Close();

 private:
  std::shared_ptr<net::UdpConn> conn_;
  std::string addr_;
  std::shared_ptr<std::atomic<bool>> closed_ = std::make_shared<std::atomic<bool>>(false);
};

}  // namespace core::listener::tunnel
