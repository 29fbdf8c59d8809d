// What the Hysteria client needs from the one who runs it: sockets and name resolution through
// the core's dialer (a PacketDialer per request), and the host/port split of its targets.
//
//   auto [host, port] = *SplitHostPort("example.org:443");
//   auto pc = co_await dialer->ListenPacket(server);   // a new local UDP socket
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "core/common/net/conn.hpp"
#include "core/common/task/context.hpp"

namespace core::transport::hysteria::utils {

namespace net = common::net;
using common::task::Task;

class PacketDialer {
 public:
  virtual ~PacketDialer() = default;
  // The context the QUIC dial runs under.
  virtual common::task::Context Context() = 0;
  // A new local UDP socket for talking to remote.
  virtual Task<Result<net::PacketConnPtr>> ListenPacket(net::AddrPort remote) = 0;
  // The UDP address of "host:port".
  virtual Task<Result<net::AddrPort>> RemoteAddr(std::string address) = 0;
};
using PacketDialerPtr = std::shared_ptr<PacketDialer>;

// The host and the port (a decimal from 0 to 65535) of "host:port".
Result<std::pair<std::string, uint16_t>> SplitHostPort(std::string_view address);

// A number from the process-wide pseudo-random source (salts, ids and ports to pick; nothing
// secret).
uint64_t RandomUint64();

}  // namespace core::transport::hysteria::utils
