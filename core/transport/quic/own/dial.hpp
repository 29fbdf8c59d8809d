// Dial and Listen on our own engine (conn.hpp's Dial and Listen call these).
#pragma once

#include "core/transport/quic/conn.hpp"

namespace core::transport::quic::own {

Task<Result<ConnectionPtr>> Dial(Context ctx, net::PacketConnPtr pc, net::AddrPort remote, Config cfg);
Result<ListenerPtr> Listen(net::PacketConnPtr pc, ServerConfig cfg);

}  // namespace core::transport::quic::own
