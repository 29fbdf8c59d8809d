// The zero-copy half of the relay (Linux): one direction between two TCP sockets.
#pragma once

#include <memory>

#include "core/common/net/tcp.hpp"

namespace core::common::net {

// Moves bytes from src to dst through a pipe with splice(2) until src's stream ends (success)
// or something fails. Waits for readiness through each socket's own executor.
Task<Status> SpliceOneWay(std::shared_ptr<TcpConn> src, std::shared_ptr<TcpConn> dst);

}  // namespace core::common::net
