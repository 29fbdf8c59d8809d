// The server side of Mux.Cool: one VMess stream split into sub-streams (New, Keep, End frames),
// each TCP sub-stream handed to the handler as a stream of its own and each UDP one (XUDP
// included, with its per-datagram addresses) as a packet session.
#pragma once

#include <memory>

#include "core/transport/vmess/server.hpp"

namespace core::transport::vmess {

// Serves frames from body until it ends; every sub-stream is closed then.
Task<Status> ServeMux(Context ctx, net::ConnPtr body, net::Addr source, HandlerPtr handler);

}  // namespace core::transport::vmess
