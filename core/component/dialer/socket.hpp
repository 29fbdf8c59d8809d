// The socket layer under the dialer: a stream dialer and a packet listen configuration that
// open one socket per call and run a hook on the raw socket before it connects or binds. The
// hook is where interface binding, routing marks and address reuse are applied.
//
//   StreamDialer d;
//   addControlToDialer(d, [](Context, std::string_view network, std::string_view address, int fd) {
//     return setSomething(fd); });
//   auto c = co_await d.DialContext(ctx, "tcp", *net::ParseAddrPort("[2001:db8::1]:443"));
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "core/common/net/conn.hpp"
#include "core/common/net/tcp.hpp"
#include "core/common/task/context.hpp"

namespace core::component::dialer {

using common::task::Context;
using common::task::Task;

// A hook on a raw socket. network names the socket's actual family ("tcp4", "tcp6", "udp4",
// "udp6"); address is the remote address ("ip:port", IPv6 in brackets) for a dial and the local
// address for a listen (":port" when it listens on any address). A failure aborts the call.
using Control = std::function<Status(Context ctx, std::string_view network, std::string_view address, int fd)>;

// Opens connections: one new socket per dial, the hook, then the connect, bounded by ctx.
class StreamDialer {
 public:
  Control control;

  // network "tcp*" gives a TCP connection, "udp*" a packet stream over a connected UDP socket.
  // The socket's family follows the address (an IPv4-mapped address is dialed as IPv4).
  Task<Result<common::net::ConnPtr>> DialContext(Context ctx, std::string network, common::net::AddrPort addr) const;

  // A TCP connection (network "tcp*") opened with TCP Fast Open: early travels in the opening handshake where the
  // system allows it and is sent right after the connect where it does not. An empty early is a
  // plain connect.
  Task<Result<common::net::ConnPtr>> DialTFO(Context ctx, std::string network, common::net::AddrPort addr,
                                             std::vector<uint8_t> early) const;
};

// Opens packet sockets: one new socket per call, the hook, then the bind.
class ListenConfig {
 public:
  Control control;

  // network "udp", "udp4" or "udp6"; address "ip:port", ":port" or empty (any address, a free
  // port). "udp" on any address is one socket for both families.
  Result<std::shared_ptr<common::net::UdpConn>> ListenPacket(std::string_view network, std::string_view address) const;
};

// Replaces the hook with one that runs the previous hook first (its failure is returned) and
// then c, so hooks run in the order they were added.
void addControlToDialer(StreamDialer& d, Control c);
void addControlToListenConfig(ListenConfig& lc, Control c);

// The text a failed dial reports: "dial tcp 1.2.3.4:80: connect: connection refused".
Error dialError(std::string_view network, const common::net::AddrPort& addr, const Error& cause);

}  // namespace core::component::dialer
