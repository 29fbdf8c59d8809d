// A TUIC server on the core's own server code, on 127.0.0.1, for tests: its owner echoes every
// TCP connection (and refuses those to port 9) and answers every UDP packet with "pong:" and
// the payload, from 9.9.9.9:53.
//
//   auto s = testing_support::StartTuicEchoServer(cert, {token});   // Result<std::shared_ptr<Server>>
//   ... dial (*s)->Addr() ...; (*s)->Close();
#pragma once

#include <functional>
#include <memory>
#include <vector>

#include "core/transport/tuic/server.hpp"
#include "testing/tls_server.hpp"

namespace testing_support {

namespace tuic = core::transport::tuic;

// Serving until Close; tweak may change the options first (time-outs, 0-RTT, ...).
core::Result<std::shared_ptr<tuic::Server>> StartTuicEchoServer(
    const Certificate& cert, std::vector<tuic::Token> tokens,
    const std::function<void(tuic::ServerOption&)>& tweak = {});

}  // namespace testing_support
