// The accept loop every TCP listener runs: one task per accepted connection, a short pause
// after a failed accept (so that running out of descriptors never spins), and the end of the
// loop once the listener is closed.
//
//   StartAcceptLoop(listener, closed, [q](net::ConnPtr c) { return serve(c, q); }, "socks");
#pragma once

#include <atomic>
#include <functional>
#include <memory>

#include "core/common/net/tcp.hpp"

namespace core::listener {

using common::task::Task;
using ConnHandler = std::function<common::task::Task<void>(common::net::ConnPtr)>;

// A listen address ("host:port", an empty host for every IPv4 address) as the address a UDP
// socket binds.
Result<common::net::AddrPort> UDPListenAddr(std::string_view addr);

void StartAcceptLoop(std::shared_ptr<common::net::TcpListener> ln, std::shared_ptr<std::atomic<bool>> closed,
                     ConnHandler handle, std::string_view name);

}  // namespace core::listener
