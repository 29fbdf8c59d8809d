// What every inbound TCP listener of the core shares: the listen options (TCP Fast Open when
// the inbound switch is on), the accept loop that backs off on passing failures, and the port
// listener base that remembers its address text and owns each accepted connection until its
// handler has passed it on.
//
//   class Listener final : public PortListener { ... };
//   if (auto st = l->serve(addr, InboundListenOptions(), handler, "socks conn"); !st) return Fail(st.error());
//   l->Close();   // the socket, the accept loop and every connection still in a handler
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "core/common/net/tcp.hpp"

namespace core::listener {

using common::task::Task;
using ConnHandler = std::function<common::task::Task<void>(common::net::ConnPtr)>;

// How long a client of an inbound may take over its handshake (a SOCKS greeting and request,
// an HTTP request head), and how long a kept-alive HTTP connection may wait for its next
// request (what the answers announce in Keep-Alive).
inline constexpr std::chrono::seconds handshakeTimeout{10};
inline constexpr std::chrono::seconds keepAliveIdleTimeout{4};
// The protocol servers' time for a client's request: a VMess header, and a Shadowsocks salt
// and address (which some clients send only together with their first data).
inline constexpr std::chrono::seconds vmessHandshakeTimeout{15};
inline constexpr std::chrono::seconds shadowsocksHandshakeTimeout{30};

// The queue of connections whose opening handshake may carry data, when Fast Open is on.
inline constexpr int kFastOpenQueue = 256;

// The options of a listener that follows the inbound Fast Open switch, read now.
common::net::ListenOptions InboundListenOptions();

// A listen address ("host:port", an empty host for every IPv4 address) as the address a UDP
// socket binds.
Result<common::net::AddrPort> UDPListenAddr(std::string_view addr);

// Accepts until the listener is closed, one task per connection on its own strand; after a
// failed accept (out of descriptors, say) it pauses, doubling up to a second, so it never spins.
void StartAcceptLoop(std::shared_ptr<common::net::TcpListener> ln, std::shared_ptr<std::atomic<bool>> closed,
                     ConnHandler handle, std::string_view name);
// The same for each member of a group, each loop on its member's thread.
void StartAcceptLoops(const common::net::TcpListenerGroup& group, std::shared_ptr<std::atomic<bool>> closed,
                      const ConnHandler& handle, std::string_view name);

// The base of the port listeners (HTTP, SOCKS, mixed, redirect, TProxy, port forwards).
class PortListener {
 public:
  PortListener();
  PortListener(const PortListener&) = delete;
  PortListener& operator=(const PortListener&) = delete;
  virtual ~PortListener();
  // The listen-address text the listener was made with, byte for byte.
  std::string RawAddress() const;
  // The bound address ("127.0.0.1:7890", "[::]:7890").
  std::string Address() const;
  common::net::AddrPort LocalAddr() const;
  // Ends the accept loop and closes the socket, then every accepted connection whose handler
  // still runs (it has not reached the tunnel). The socket's close error is returned.
  Status Close();
  bool Closed() const;

  struct State;  // shared with the accept loop and the connection tasks

 protected:
  // Binds addr and starts accepting; each connection is owned by the listener while handle
  // runs on it.
  Status serve(std::string addr, const common::net::ListenOptions& opts, ConnHandler handle, std::string_view name);

 private:
  std::shared_ptr<State> s_;
};

}  // namespace core::listener
