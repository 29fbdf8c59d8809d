// The SOCKS listener: SOCKS4, SOCKS4a and SOCKS5 on one TCP port, and SOCKS5 UDP relay
// datagrams on a UDP socket at the same address. Every connection and datagram goes to the
// tunnel's queues.
//
//   auto tcp = Listener::New("127.0.0.1:7891", tunnel::TCPIn(), {});
//   auto udp = UDPListener::New("127.0.0.1:7891", tunnel::UDPIn(), {});
//
// Datagrams are relayed only for a client address that holds a live UDP ASSOCIATE (which
// passed authentication when users are configured); the association ends with its control
// connection (RFC 1928, section 7).
#pragma once

#include <atomic>
#include <memory>
#include <optional>
#include <string>

#include "core/adapter/inbound/inbound.hpp"
#include "core/common/net/bufferedconn.hpp"
#include "core/common/net/tcp.hpp"
#include "core/common/task/event.hpp"
#include "core/constant/listener.hpp"
#include "core/listener/base.hpp"

namespace core::listener::socks {

namespace net = common::net;
using adapter::inbound::Additions;
using common::task::Task;

class Listener final : public PortListener {
 public:
  static Result<std::shared_ptr<Listener>> New(std::string addr, constant::TCPQueue in, Additions additions);
};

class UDPListener {
 public:
  static Result<std::shared_ptr<UDPListener>> New(std::string addr, constant::UDPQueue in, Additions additions);
  ~UDPListener();
  std::string RawAddress() const { return addr_; }
  std::string Address() const { return packetConn_->LocalAddr().String(); }
  Status Close();

 private:
  std::shared_ptr<net::UdpConn> packetConn_;
  std::string addr_;
  std::shared_ptr<std::atomic<bool>> closed_ = std::make_shared<std::atomic<bool>>(false);
};

// One accepted connection: dispatches on the first byte (4 or 5; anything else closes it).
Task<void> handleSocks(net::ConnPtr conn, constant::TCPQueue in, Additions additions);
// Serve a connection whose first byte (the version) waits in its buffer.
Task<void> HandleSocks4(net::BufferedConnPtr conn, constant::TCPQueue in, Additions additions);
Task<void> HandleSocks5(net::BufferedConnPtr conn, constant::TCPQueue in, Additions additions);

// Whether ip holds a live UDP association; whether a SOCKS5 handshake from ip is under way.
bool Associated(const net::IP& ip);
bool Associating(const net::IP& ip);
// A datagram from ip, whose handshake is under way, starts waiting for its association: the
// event fires when ip's associations or handshakes change. Nothing when ip has no handshake
// under way (or already an association), or when `most` datagrams from ip already wait; each
// wait that started ends with StopWaiting.
std::optional<common::task::Event> StartWaiting(const net::IP& ip, int most);
void StopWaiting(const net::IP& ip);
// The event that fires at ip's next change; nothing when nothing is recorded for ip.
std::optional<common::task::Event> NextChange(const net::IP& ip);
// How many datagrams the SOCKS UDP listeners dropped because too many of their client's waited.
uint64_t DroppedWaitingDatagrams();

// The additions used when a creator passes none.
Additions defaultAdditions(std::string_view inName);

}  // namespace core::listener::socks
