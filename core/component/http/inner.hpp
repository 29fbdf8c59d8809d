// How the core's own HTTP requests enter its tunnel: the in-process listener's HandleTcp.
//
//   http::SetHandleTcp(inner::HandleTcp);            // the in-process listener, at start-up
//   auto conn = co_await http::HandleTcp("example.org:443", "example.org");
//
// Until the in-process listener installs itself, a stand-in dials the address straight out
// through the dialer (so requests skip the rules); a failed dial gives a connection that is
// already at its end, as a connection the tunnel could not carry would be.
#pragma once

#include <functional>
#include <string>

#include "core/common/net/conn.hpp"

namespace core::component::http {

using common::task::Task;

// (address: host and port joined by a colon, host name) -> one end of a connection whose
// other end the tunnel serves. Never fails: what the tunnel makes of it shows as data or as
// the end of the stream.
using TcpHandler = std::function<Task<common::net::ConnPtr>(std::string address, std::string host)>;

// Installs the handler for every later request (null brings the stand-in back). Any thread.
void SetHandleTcp(TcpHandler handler);

// Calls the installed handler (or the stand-in).
Task<common::net::ConnPtr> HandleTcp(std::string address, std::string host);

}  // namespace core::component::http
