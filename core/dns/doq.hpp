// DNS over QUIC (RFC 9250) and the QUIC pieces it shares with DNS over HTTPS/3.
//
//   auto c = NewDoQ(resolver, "dns.test:853", "");   // one connection per server, a stream per query
//   auto answer = co_await c->ExchangeContext(ctx, query);
#pragma once

#include <memory>
#include <string>

#include "core/dns/client.hpp"
#include "core/transport/quic/conn.hpp"

namespace core::dns {

// The QUIC settings of the DNS clients: keep-alive every 20 seconds and a token store that keeps
// tokens for 1 server, at most 10 of them; session tickets are kept for resumption.
transport::quic::Config NewQUICConfig();

// The client of a "quic" server at addr (host:port). Never fails; a bad address fails each
// exchange. Closes its connection when released.
ClientPtr NewDoQ(ResolverPtr r, std::string addr, std::string proxyAdapter, Duration timeout = std::chrono::seconds(5));

}  // namespace core::dns
