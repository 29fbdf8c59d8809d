// DNS servers learned from the local network's DHCP server: one DISCOVER broadcast on a named
// interface, and the DNS option of the first OFFER that answers it.
//
//   auto [ctx, cancel] = Context::WithTimeout(Context::Background(), 60s);
//   auto servers = co_await ResolveDNSFromDHCP(ctx, "eth0");   // Result<std::vector<IP>>
#pragma once

#include <string>
#include <vector>

#include "core/common/net/conn.hpp"
#include "core/common/task/context.hpp"

namespace core::component::dhcp {

using common::task::Context;
using common::task::Task;

// "DHCP not responding": no matching OFFER before ctx ended.
extern const Error ErrNotResponding;
// "DNS option not found": the OFFER named no DNS server (or the socket failed first).
extern const Error ErrNoDNSOption;

// The DHCP client socket: UDP port 68 of any IPv4 address, bound to the interface, address
// reuse on, broadcasts allowed.
Task<Result<common::net::PacketConnPtr>> ListenDHCPClient(Context ctx, std::string ifaceName);

// Broadcasts one DISCOVER from ifaceName to 255.255.255.255:67 and returns the DNS servers of
// the first OFFER with its transaction id (other datagrams are skipped). Bounded by ctx.
Task<Result<std::vector<common::net::IP>>> ResolveDNSFromDHCP(Context ctx, std::string ifaceName);

}  // namespace core::component::dhcp
