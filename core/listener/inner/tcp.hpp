// The in-process listener: the core's own HTTP requests (provider and rule-set downloads,
// delay tests) enter the tunnel as connections of inbound type Inner, so they obey the rules.
//
//   inner::New(tunnel::TCPIn());      // the executor, once the tunnel's queue exists
#pragma once

#include "core/common/net/conn.hpp"
#include "core/constant/listener.hpp"

namespace core::listener::inner {

// Points the core's HTTP client at the queue (null brings back the direct stand-in).
void New(constant::TCPQueue in);

// One end of an in-memory connection whose other end the tunnel serves towards address
// ("host:port"), with host as the record's host name.
common::task::Task<common::net::ConnPtr> HandleTcp(std::string address, std::string host);

}  // namespace core::listener::inner
