// The TUIC server inbound: a TUIC server on each listen address, feeding the proxied
// connections and UDP packets it accepts into the tunnel's queues.
//
//   auto l = NewListener(tcpIn, udpIn, {WithInName("DEFAULT-TUIC")}, record);   // Result<ListenerPtr>
#pragma once

#include "core/listener/tuic/tuic.hpp"
#include "core/transport/tuic/server.hpp"

namespace core::listener::tuic {

// The accepted tokens: the 32-byte BLAKE3 hash of each text, as the client sends it.
std::vector<::core::transport::tuic::Token> HashTokens(const std::vector<std::string>& texts);

// The inbound itself; additions are used as given.
Result<ListenerPtr> NewListener(constant::TCPQueue tcpIn, constant::UDPQueue udpIn,
                                adapter::inbound::Additions additions, const config::TuicServer& record);

}  // namespace core::listener::tuic
