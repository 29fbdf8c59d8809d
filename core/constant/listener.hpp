// Named inbound servers and their configurations.
//
//   if (auto st = l->Listen(tcpIn, udpIn, nat); !st) log("%s: %s", l->Name(), st.error());
//   if (!running->Config()->Equal(*next)) restart();
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "core/common/errors/errors.hpp"
#include "core/common/net/addr.hpp"
#include "core/common/task/channel.hpp"
#include "core/constant/context.hpp"
#include "core/constant/udp.hpp"

namespace core::constant {

// The tunnel's queues that listeners feed.
using TCPQueue = std::shared_ptr<common::task::Channel<ConnContextPtr>>;
using UDPQueue = std::shared_ptr<common::task::Channel<PacketAdapterPtr>>;

// The configuration an inbound listener was built from.
class InboundConfig {
 public:
  virtual ~InboundConfig() = default;
  // The two would build the same server.
  virtual bool Equal(const InboundConfig& other) const = 0;
  virtual std::string Name() const = 0;
};
using InboundConfigPtr = std::shared_ptr<const InboundConfig>;

// A named inbound server.
class InboundListener {
 public:
  virtual ~InboundListener() = default;
  // The address the running server listens on, from its live socket.
  virtual std::string Address() const = 0;
  // Stops accepting and releases the sockets.
  virtual Status Close() = 0;
  virtual InboundConfigPtr Config() const = 0;
  // Starts serving: accepted connections go to tcpIn, received packets to udpIn.
  virtual Status Listen(TCPQueue tcpIn, UDPQueue udpIn, NatTablePtr natTable) = 0;
  virtual std::string Name() const = 0;
  // The configured address and port joined by a colon ("[::1]:7890" for IPv6).
  virtual std::string RawAddress() const = 0;
};
using InboundListenerPtr = std::shared_ptr<InboundListener>;

// A server that listens on several addresses.
class MultiAddrListener {
 public:
  virtual ~MultiAddrListener() = default;
  virtual std::vector<net::Addr> AddrList() const = 0;
  virtual Status Close() = 0;
  // The configuration as text, compared to decide whether a running server can be kept.
  virtual std::string Config() const = 0;
};
using MultiAddrListenerPtr = std::shared_ptr<MultiAddrListener>;

}  // namespace core::constant
