// A stream view of a UDP socket connected to one peer: each Write sends one datagram, each
// Read returns one datagram (cut to the buffer). It is what a dial of a "udp" network hands
// back, so DNS exchanges and UDP adapters can treat both transports as a Conn.
//
//   auto c = co_await DialUdp(ctx, *net::ParseAddrPort("127.0.0.1:53"));
//   co_await (*c)->Write(query);  auto n = co_await (*c)->Read(buf);
#pragma once

#include <memory>

#include "core/common/net/conn.hpp"
#include "core/common/net/tcp.hpp"
#include "core/common/task/context.hpp"

namespace core::component::resolver::dnsclient {

// Wraps a UDP socket that is already connected to peer.
common::net::ConnPtr NewPacketStream(std::shared_ptr<common::net::UdpConn> socket, common::net::AddrPort peer);

// Opens a UDP socket, connects it to peer and wraps it; no socket options are set.
common::task::Task<Result<common::net::ConnPtr>> DialUdp(common::task::Context ctx, common::net::AddrPort peer);

}  // namespace core::component::resolver::dnsclient
