// Plain DNS exchanges with one name server: a query over UDP, asked again over TCP when the
// answer comes back truncated. The dial function decides how sockets are opened (binding to an
// interface, going through a proxy), so every plain UDP/TCP upstream can share this code.
//
//   auto q = NewQuery("example.org", TypeA);
//   auto reply = co_await Exchange(ctx, dial, "127.0.0.1:53", *q);      // Result<Msg>
//   auto reply = co_await ExchangeConn(ctx, *conn, Transport::Tcp, *q);  // over an open stream
#pragma once

#include <functional>
#include <string>

#include "core/common/net/conn.hpp"
#include "core/common/task/context.hpp"
#include "core/component/resolver/dnsclient/msg.hpp"

namespace core::component::resolver::dnsclient {

using common::task::Context;
using common::task::Task;

// Opens a connection for network "udp" or "tcp" to address "ip:port". For "udp" the result is a
// packet stream (one datagram per Read and Write).
using DialFunc =
    std::function<Task<Result<common::net::ConnPtr>>(Context ctx, std::string network, std::string address)>;

// Opens plain sockets with the runtime kit: DialTcp, or DialUdp for a stream of datagrams.
Task<Result<common::net::ConnPtr>> PlainDial(Context ctx, std::string network, std::string address);

enum class Transport { Udp, Tcp };

// Sends query over conn and returns the first message that answers it (IsReplyTo). Over UDP a
// datagram that does not parse or does not answer the query is skipped; over TCP the messages
// carry the two-byte length prefix and a mismatched answer is an error. Bounded by ctx.
Task<Result<Msg>> ExchangeConn(Context ctx, common::net::Conn& conn, Transport transport, Msg query);

// Dials server ("ip:port") with dial and exchanges query over UDP; a truncated answer is asked
// again over TCP. The connections are closed before it returns.
Task<Result<Msg>> Exchange(Context ctx, DialFunc dial, std::string server, Msg query);

// The same over one transport only.
Task<Result<Msg>> ExchangeOver(Context ctx, DialFunc dial, std::string server, Transport transport, Msg query);

}  // namespace core::component::resolver::dnsclient
