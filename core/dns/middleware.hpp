// The handler chain that answers DNS queries for local clients (the DNS server and the queries
// the TUN inbound hijacks): hosts table first, then fake addresses (fake-ip mode), then the
// recording of real answers (fake-ip and redir-host modes), and last the resolver.
//
//   auto h = NewHandler(resolver, enhancer);
//   auto reply = co_await handlerWithContext(ctx, h, query);   // Result<Msg>
//   resolver::DefaultLocalServer.store(NewLocalServer(resolver, enhancer));
#pragma once

#include <functional>
#include <memory>
#include <vector>

#include "core/context/context.hpp"
#include "core/dns/enhancer.hpp"
#include "core/dns/resolver.hpp"

namespace core::dns {

// Answers one query; the query is the one its DNS context carries.
using handler = std::function<Task<Result<Msg>>(context::DNSContextPtr ctx, Msg r)>;
using middleware = std::function<handler(handler next)>;

// The TTL of answers from the hosts table, and how long their mapping lasts.
inline constexpr uint32_t kHostsTTL = 10;

handler compose(const std::vector<middleware>& middlewares, handler last);
middleware withHosts(resolver::HostsPtr hosts, MappingPtr mapping);
middleware withFakeIP(component::fakeip::PoolPtr pool);
middleware withMapping(MappingPtr mapping);
handler withResolver(DNSResolverPtr r);

// hosts (with a hosts table), fake-ip (fake-ip mode), mapping (other than normal mode), resolver.
handler NewHandler(DNSResolverPtr r, EnhancerPtr e);

// Whether the chain of r and e answers m without waiting for an upstream: from the hosts table,
// the fake-address pool, the empty AAAA answer with IPv6 off, or the resolver's cache. A server
// answers such a query right where it read it instead of starting a task for it.
using quickCheck = std::function<bool(const Msg& m)>;
quickCheck NewQuickCheck(DNSResolverPtr r, EnhancerPtr e);

// Runs h for msg (which becomes the DNS context's message); "at least one question is
// required" for a query without a question.
Task<Result<Msg>> handlerWithContext(Context ctx, const handler& h, std::shared_ptr<Msg> msg);

class LocalServer final : public resolver::LocalServer {
 public:
  explicit LocalServer(handler h) : handler_(std::move(h)) {}
  Task<Result<Msg>> ServeMsg(Context ctx, Msg m) override;

 private:
  handler handler_;
};

std::shared_ptr<LocalServer> NewLocalServer(DNSResolverPtr r, EnhancerPtr e);

}  // namespace core::dns
