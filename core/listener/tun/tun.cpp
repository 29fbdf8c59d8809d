#include "core/listener/tun/tun.hpp"

namespace core::listener::tun {

namespace {

Seam<ListenerPtr, config::Tun>& seam() {
  static Seam<ListenerPtr, config::Tun> s;
  [[maybe_unused]] static const bool set = (s.Set(NewListener), true);
  return s;
}

}  // namespace

void SetStarter(Starter s) { seam().Set(std::move(s)); }

Result<ListenerPtr> New(constant::TCPQueue tcpIn, constant::UDPQueue udpIn, adapter::inbound::Additions additions,
                        const config::Tun& record) {
  return seam().Start(std::move(tcpIn), std::move(udpIn), std::move(additions), record, "DEFAULT-TUN", ErrUnavailable);
}

}  // namespace core::listener::tun
