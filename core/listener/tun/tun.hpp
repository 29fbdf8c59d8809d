// What the listener manager and the named listeners use of the TUN inbound. New starts the
// inbound of this build (inbound.hpp); a test may put another constructor in its place with
// SetStarter (and SetStarter(NewListener) puts it back).
//
//   auto l = New(tcpIn, udpIn, {}, record);      // Result<ListenerPtr>
//   log("[TUN] Tun adapter listening at: %s", (*l)->Address());
#pragma once

#include <memory>
#include <string>

#include "core/adapter/inbound/inbound.hpp"
#include "core/constant/listener.hpp"
#include "core/listener/config/records.hpp"
#include "core/listener/seam.hpp"

namespace core::listener::tun {

class Listener {
 public:
  virtual ~Listener() = default;
  // "device(inet4,inet6), mtu: N, auto route: B, ip stack: S".
  virtual std::string Address() const = 0;
  // The record the inbound was started with.
  virtual config::Tun Config() const = 0;
  // With auto-detect-interface on: follows a changed default interface.
  virtual void FlushDefaultInterface() = 0;
  virtual Status Close() = 0;
};
using ListenerPtr = std::shared_ptr<Listener>;

using Starter = Seam<ListenerPtr, config::Tun>::Starter;

inline const Error ErrUnavailable{"the TUN inbound is not part of this build"};

void SetStarter(Starter starter);
// The inbound itself; additions are used as given.
Result<ListenerPtr> NewListener(constant::TCPQueue tcpIn, constant::UDPQueue udpIn,
                                adapter::inbound::Additions additions, const config::Tun& record);
// Without additions the inbound is named "DEFAULT-TUN" with no special rules.
Result<ListenerPtr> New(constant::TCPQueue tcpIn, constant::UDPQueue udpIn, adapter::inbound::Additions additions,
                        const config::Tun& record);

}  // namespace core::listener::tun
