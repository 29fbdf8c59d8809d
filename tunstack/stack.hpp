// The userspace system stack: turns the IP packets of a TUN device into stream connections and
// UDP sessions for a handler, and writes the packets of the other direction back. TCP is not
// implemented here: every segment's addresses and ports are rewritten (TCP NAT) so that the
// host's own TCP stack delivers the connection to a local listener, whose accepted connections
// go to the handler with the addresses the client used. UDP datagrams go to sessions keyed by
// the client's address and port; ICMP echo requests are answered at once.
//
//   auto s = NewStack("system", settings);     // Result<StackPtr>
//   (*s)->Start();  ...  (*s)->Close();       // the device's owner closes the device after
#pragma once

#include <functional>
#include <memory>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "core/common/errors/errors.hpp"
#include "core/common/net/conn.hpp"
#include "core/common/task/context.hpp"
#include "tunstack/tun.hpp"

namespace tunstack {

using core::common::net::AddrPort;
using core::common::task::Context;

// What the handler learns of a connection or session: where it came from and where it goes.
struct Description {
  std::string Protocol;  // always empty here
  AddrPort Source;
  AddrPort Destination;
};

// The datagrams of one UDP session: each read gives one datagram and the destination it was
// sent to; each write sends a reply as coming from `from`.
class PacketConn {
 public:
  virtual ~PacketConn() = default;
  // ErrEOF once the session ended (closed, or idle for the session time-out).
  virtual Task<Result<std::pair<size_t, AddrPort>>> ReadPacket(std::span<uint8_t> buf) = 0;
  virtual Task<Result<size_t>> WritePacket(std::span<const uint8_t> payload, AddrPort from) = 0;
  virtual Status Close() = 0;
  virtual AddrPort LocalAddr() const = 0;
};
using PacketConnPtr = std::shared_ptr<PacketConn>;

class Handler {
 public:
  virtual ~Handler() = default;
  // One TCP connection; returns when it is done.
  virtual Task<Status> NewConnection(Context ctx, core::common::net::ConnPtr conn, Description d) = 0;
  // One UDP session, described by its first datagram; returns when the session is done.
  virtual Task<Status> NewPacketConnection(Context ctx, PacketConnPtr conn, Description d) = 0;
  virtual void NewError(Context ctx, const Error& err) = 0;
};
using HandlerPtr = std::shared_ptr<Handler>;

struct StackSettings {
  TunPtr Tun;
  std::string TunName;
  uint32_t MTU = 0;
  std::vector<Prefix> Inet4Address;
  std::vector<Prefix> Inet6Address;
  bool EndpointIndependentNat = false;  // not used by the system stack
  int64_t UDPTimeout = 300;             // seconds
  HandlerPtr Handler;
  // Messages about single packets (the core's debug level).
  std::function<void(const std::string&)> Logger;
};

class Stack {
 public:
  virtual ~Stack() = default;
  virtual Status Start() = 0;
  // Closes the local listeners; the device's closing ends the packet loop.
  virtual Status Close() = 0;
};
using StackPtr = std::shared_ptr<Stack>;

// "" and "system" build the system stack; "gvisor" and "lwip" are not part of this build.
Result<StackPtr> NewStack(const std::string& name, StackSettings settings);
Result<StackPtr> NewSystem(StackSettings settings);

// Any valid address but the unspecified ones, the IPv4 broadcast address, loopback,
// multicast and link-local unicast.
bool IsGlobalUnicast(const core::common::net::IP& ip);

// The address after a (nothing past the end of the address space).
std::optional<core::common::net::IP> NextAddr(const core::common::net::IP& a);

}  // namespace tunstack
