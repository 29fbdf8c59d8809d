#include "core/listener/tuic/tuic.hpp"

namespace core::listener::tuic {

namespace {

Seam<ListenerPtr, config::TuicServer>& seam() {
  static Seam<ListenerPtr, config::TuicServer> s;
  return s;
}

}  // namespace

void SetStarter(Starter s) { seam().Set(std::move(s)); }

Result<ListenerPtr> New(constant::TCPQueue tcpIn, constant::UDPQueue udpIn, adapter::inbound::Additions additions,
                        const config::TuicServer& record) {
  return seam().Start(std::move(tcpIn), std::move(udpIn), std::move(additions), record, "DEFAULT-TUIC", ErrUnavailable);
}

}  // namespace core::listener::tuic
