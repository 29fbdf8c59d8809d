// The TProxy listeners: connections and datagrams that the firewall hands over with their
// first destination kept (an nftables or iptables TPROXY rule). The sockets are transparent
// (IP_TRANSPARENT), which takes CAP_NET_ADMIN; without it the start fails with the system's
// "operation not permitted".
//
//   auto tcp = Listener::New("0.0.0.0:7893", tunnel::TCPIn(), {});
//   auto udp = UDPListener::New("0.0.0.0:7893", tunnel::UDPIn(), tunnel::NatTable(), {});
#pragma once

#include <atomic>
#include <memory>
#include <string>

#include "core/adapter/inbound/inbound.hpp"
#include "core/common/net/tcp.hpp"
#include "core/constant/listener.hpp"
#include "core/listener/base.hpp"

namespace core::listener::tproxy {

namespace net = common::net;
using adapter::inbound::Additions;

// A connection's destination is the local address of its accepted socket.
class Listener final : public PortListener {
 public:
  // Without additions the inbound is named "DEFAULT-TPROXY" with no special rules.
  static Result<std::shared_ptr<Listener>> New(std::string addr, constant::TCPQueue in, Additions additions);
};

class replySockets;

// A datagram's destination comes with it (IP_RECVORIGDSTADDR); replies leave from that
// destination, through a transparent socket bound to it.
class UDPListener {
 public:
  static Result<std::shared_ptr<UDPListener>> New(std::string addr, constant::UDPQueue in,
                                                  constant::NatTablePtr natTable, Additions additions);
  ~UDPListener();
  std::string RawAddress() const { return addr_; }
  std::string Address() const { return conn_->LocalAddr().String(); }
  Status Close();

 private:
  std::shared_ptr<net::UdpConn> conn_;
  std::shared_ptr<replySockets> replies_;
  std::string addr_;
  std::shared_ptr<std::atomic<bool>> closed_ = std::make_shared<std::atomic<bool>>(false);
};

// The control hook that makes a socket transparent (IPv4 and IPv6) and, for UDP, asks for
// each datagram's original destination.
Status transparent(int fd, bool udp);

}  // namespace core::listener::tproxy
