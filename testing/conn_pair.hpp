// Connected pairs of streams for tests: two ends of a loopback TCP connection, or of a Pipe.
//
//   auto [client, server] = testing_support::TcpPair();   // from a thread outside the pool
#pragma once

#include <utility>

#include "core/common/net/conn.hpp"

namespace testing_support {

// A TCP connection over 127.0.0.1: the dialed end first, the accepted end second.
std::pair<core::common::net::ConnPtr, core::common::net::ConnPtr> TcpPair();

}  // namespace testing_support
