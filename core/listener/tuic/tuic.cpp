/*
 * Keeps one constructor slot for the whole process, and New calls whatever constructor is in it at
 * that moment.
 */
#include "core/listener/tuic/tuic.hpp"

#include "core/listener/tuic/server.hpp"

namespace core::listener::tuic {

namespace {

Seam<ListenerPtr, config::TuicServer>& seam() {
  static Seam<ListenerPtr, config::TuicServer> s;
  // Runs once, on the first use of the slot, so NewListener is the default and never overwrites a
  // constructor that SetStarter put in.
  [[maybe_unused]] static const bool set = (s.Set(NewListener), true);
  return s;
}

}  // namespace

void SetStarter(Starter s) { seam().Set(std::move(s)); }

Result<ListenerPtr> New(constant::TCPQueue tcpIn, constant::UDPQueue udpIn, adapter::inbound::Additions additions,
                        const config::TuicServer& record) {
  return seam().Start(std::move(tcpIn), std::move(udpIn), std::move(additions), record, "DEFAULT-TUIC", ErrUnavailable);
}

}  // namespace core::listener::tuic
