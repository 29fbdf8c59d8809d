// Connections that keep an owning object alive while they are in use (a client object whose
// session carries them, for example).
//
//   ConnPtr c = NewRefConn(stream, client);      // client lives at least as long as c
#pragma once

#include <memory>

#include "core/common/net/conn.hpp"

namespace core::common::net {

// Holds ref for as long as the wrapper exists, and each operation holds it until it returns.
ConnPtr NewRefConn(ConnPtr conn, std::shared_ptr<void> ref);
PacketConnPtr NewRefPacketConn(PacketConnPtr pc, std::shared_ptr<void> ref);

}  // namespace core::common::net
