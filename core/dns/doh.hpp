// DNS over HTTPS (RFC 8484 GET) over HTTP/1.1, HTTP/2 or HTTP/3. Each client keeps one HTTP
// transport, chosen when it is built: HTTP/3 when the version list allows it and a QUIC
// handshake beats a TLS one, else HTTP/1.1 or HTTP/2 as the server's ALPN choice says. A
// failed exchange rebuilds the transport.
//
//   auto c = NewDoHClient("https://dns.test/dns-query", r, false, {}, "");
//   auto reply = co_await c->ExchangeContext(ctx, query);   // the reply carries query's id
#pragma once

#include <map>
#include <string>
#include <vector>

#include "core/dns/client.hpp"

namespace core::dns {

// "http/1.1", "h2"
extern const std::vector<std::string> defaultHTTPVersions;

// The versions a server is offered: the defaults, "h3" after them with preferH3, "h3" alone
// when params maps "h3" to exactly "true".
std::vector<std::string> DoHVersions(bool preferH3, const std::map<std::string, std::string>& params);

// A client for the server at url, reaching it directly (its host resolved by r) or through
// proxyAdapter. timeout bounds each HTTP round trip.
ClientPtr NewDoHClient(std::string url, ResolverPtr r, bool preferH3, const std::map<std::string, std::string>& params,
                       std::string proxyAdapter, Duration timeout = std::chrono::seconds(5));
// The same with the version list given outright.
ClientPtr NewDoHClient(std::string url, ResolverPtr r, std::vector<std::string> httpVersions, std::string proxyAdapter,
                       Duration timeout = std::chrono::seconds(5));

}  // namespace core::dns
