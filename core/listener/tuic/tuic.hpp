// What the listener manager and the named listeners use of the TUIC server inbound. New starts
// the inbound of this build (server.hpp); a test may put another constructor in its place with
// SetStarter (and SetStarter(NewListener) puts it back).
//
//   auto l = New(tcpIn, udpIn, {}, record);      // Result<ListenerPtr>
//   for (auto& a : (*l)->UDPAddrs()) log("Tuic proxy listening at: %s", a);
#pragma once

#include <memory>
#include <vector>

#include "core/adapter/inbound/inbound.hpp"
#include "core/constant/listener.hpp"
#include "core/listener/config/records.hpp"
#include "core/listener/seam.hpp"

namespace core::listener::tuic {

class Listener {
 public:
  virtual ~Listener() = default;
  // The local address of each UDP socket, in listen order.
  virtual std::vector<common::net::AddrPort> UDPAddrs() const = 0;
  // The record the server was started with.
  virtual config::TuicServer Config() const = 0;
  virtual Status Close() = 0;
};
using ListenerPtr = std::shared_ptr<Listener>;

using Starter = Seam<ListenerPtr, config::TuicServer>::Starter;

inline const Error ErrUnavailable{"the TUIC server is not part of this build"};

// Installs the TUIC server's constructor (once, at start-up).
void SetStarter(Starter starter);
// Without additions the inbound is named "DEFAULT-TUIC" with no special rules.
Result<ListenerPtr> New(constant::TCPQueue tcpIn, constant::UDPQueue udpIn, adapter::inbound::Additions additions,
                        const config::TuicServer& record);

}  // namespace core::listener::tuic
