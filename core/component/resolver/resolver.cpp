/*
 * Turns host names into addresses, using process-wide settings that can be swapped at run time.
 * The Lookup functions try the hosts table, address literals, a resolver and the stub client, in
 * an order that depends on the address family; the Resolve functions run a lookup and pick one
 * address at random. The ProxyServerHost variants prefer a separate resolver for the same work.
 * The remaining functions forward to the enhancer or the local server and have a fixed result when
 * none is set.
 */
#include "core/component/resolver/resolver.hpp"

#include <random>

#include "core/common/format/format.hpp"
#include "core/component/resolver/dnsclient/client.hpp"

namespace core::component::resolver {

namespace net = common::net;

// pickOne wraps this error together with the host name, so compare by error identity and not by
// text.
const Error ErrIPNotFound = Error::Sentinel("couldn't find ip");
const Error ErrIPVersion = Error::Sentinel("ip version error");
const Error ErrIPv6Disabled = Error::Sentinel("ipv6 disabled");

std::atomic<ResolverPtr> DefaultResolver;
std::atomic<ResolverPtr> ProxyServerHostResolver;
std::atomic<EnhancerPtr> DefaultEnhancer;
std::atomic<LocalServerPtr> DefaultLocalServer;
std::atomic<HostsPtr> DefaultHosts{std::make_shared<const Hosts>()};
// This starts as true: until it is cleared, IPv6 lookups fail and general lookups ask resolvers
// for IPv4 only.
std::atomic<bool> DisableIPv6{true};

namespace {

using IPs = std::vector<IP>;

std::optional<IP> hostsHit(std::string_view host) {
  // The local pointer keeps the table alive while node is read, even if another thread replaces
  // DefaultHosts; the address is copied out before it goes.
  HostsPtr hosts = DefaultHosts.load();
  if (!hosts) return std::nullopt;
  if (const auto* node = hosts->Search(host)) return node->Data();
  return std::nullopt;
}

// The stub client's answer, with an empty one turned into ErrIPNotFound.
Result<IPs> fromClient(Result<IPs> r) {
  if (!r) return r;
  if (r->empty()) return Fail(ErrIPNotFound);
  return r;
}

size_t randomIndex(size_t n) {
  // Each thread has its own generator, so no lock is needed. n must not be 0, as n - 1 would wrap
  // around; pickOne rules that out first.
  thread_local std::mt19937_64 gen{std::random_device{}()};
  return std::uniform_int_distribution<size_t>(0, n - 1)(gen);
}

Result<IP> pickOne(Result<IPs> r, const std::string& host) {
  if (!r) return Fail(r.error());
  if (r->empty()) return Fail(Errorf("%w: %s", ErrIPNotFound, host));
  return (*r)[randomIndex(r->size())];
}

}  // namespace

Task<Result<IPs>> LookupIPv4WithResolver(Context ctx, std::string host, ResolverPtr r) {
  // An IPv6 hosts entry is no answer for an IPv4 question.
  if (auto ip = hostsHit(host); ip && ip->is_v4()) co_return IPs{*ip};
  if (auto ip = net::ParseIP(host)) {
    if (net::Unmap(*ip).is_v4()) co_return IPs{*ip};
    co_return Fail(ErrIPVersion);
  }
  // The resolver passed in comes first, then the default one, then the stub client. An error from
  // one is returned and does not lead to the next.
  if (r) co_return co_await r->LookupIPv4(ctx, host);
  if (auto def = DefaultResolver.load()) co_return co_await def->LookupIPv4(ctx, host);
  co_return fromClient(co_await dnsclient::Default().LookupIPv4(ctx, host));
}

Task<Result<IPs>> LookupIPv6WithResolver(Context ctx, std::string host, ResolverPtr r) {
  // This comes before hosts and literals, so even "::1" fails while IPv6 is disabled.
  if (DisableIPv6.load()) co_return Fail(ErrIPv6Disabled);
  if (auto ip = hostsHit(host); ip && ip->is_v6()) co_return IPs{*ip};
  if (auto ip = net::ParseIP(host)) {
    if (host.find(':') != std::string::npos) co_return IPs{*ip};
    co_return Fail(ErrIPVersion);
  }
  if (r) co_return co_await r->LookupIPv6(ctx, host);
  if (auto def = DefaultResolver.load()) co_return co_await def->LookupIPv6(ctx, host);
  co_return fromClient(co_await dnsclient::Default().LookupIPv6(ctx, host));
}

Task<Result<IPs>> LookupIPWithResolver(Context ctx, std::string host, ResolverPtr r) {
  // A hosts entry answers whatever its family, even with IPv6 disabled.
  if (auto ip = hostsHit(host)) co_return IPs{*ip};
  const bool noV6 = DisableIPv6.load();
  // A given resolver receives the host as it is, address literals included; they are parsed here
  // only when r is null.
  if (r) {
    if (noV6) co_return co_await r->LookupIPv4(ctx, host);
    co_return co_await r->LookupIP(ctx, host);
  }
  // Going through the IPv4 lookup makes a plain IPv6 literal fail with ErrIPVersion while IPv6 is
  // disabled.
  if (noV6) co_return co_await LookupIPv4WithResolver(ctx, host, DefaultResolver.load());
  if (auto ip = net::ParseIP(host)) co_return IPs{*ip};
  co_return fromClient(co_await dnsclient::Default().LookupIP(ctx, host));
}

Task<Result<IP>> ResolveIPv4WithResolver(Context ctx, std::string host, ResolverPtr r) {
  // The lookup gets a copy of host, because pickOne still needs the name for its error text.
  co_return pickOne(co_await LookupIPv4WithResolver(ctx, host, std::move(r)), host);
}

Task<Result<IP>> ResolveIPv6WithResolver(Context ctx, std::string host, ResolverPtr r) {
  co_return pickOne(co_await LookupIPv6WithResolver(ctx, host, std::move(r)), host);
}

Task<Result<IP>> ResolveIPWithResolver(Context ctx, std::string host, ResolverPtr r) {
  co_return pickOne(co_await LookupIPWithResolver(ctx, host, std::move(r)), host);
}

Task<Result<IPs>> LookupIPv4(Context ctx, std::string host) {
  // This is no coroutine: DefaultResolver is read at the call, so a later swap does not affect a
  // task already made. The wrappers below do the same.
  return LookupIPv4WithResolver(std::move(ctx), std::move(host), DefaultResolver.load());
}
Task<Result<IPs>> LookupIPv6(Context ctx, std::string host) {
  return LookupIPv6WithResolver(std::move(ctx), std::move(host), DefaultResolver.load());
}
Task<Result<IPs>> LookupIP(Context ctx, std::string host) {
  return LookupIPWithResolver(std::move(ctx), std::move(host), DefaultResolver.load());
}
Task<Result<IP>> ResolveIPv4(Context ctx, std::string host) {
  return ResolveIPv4WithResolver(std::move(ctx), std::move(host), DefaultResolver.load());
}
Task<Result<IP>> ResolveIPv6(Context ctx, std::string host) {
  return ResolveIPv6WithResolver(std::move(ctx), std::move(host), DefaultResolver.load());
}
Task<Result<IP>> ResolveIP(Context ctx, std::string host) {
  return ResolveIPWithResolver(std::move(ctx), std::move(host), DefaultResolver.load());
}

namespace {

// The result may be null when neither is set; the lookups then fall back to the stub client.
ResolverPtr proxyServerResolver() {
  if (auto p = ProxyServerHostResolver.load()) return p;
  return DefaultResolver.load();
}

using ResolveFn = Task<Result<IP>> (*)(Context, std::string, ResolverPtr);

// The proxy-server resolver first; when it fails, the default resolver has the last word.
Task<Result<IP>> resolveProxyServer(Context ctx, std::string host, ResolveFn resolve) {
  if (auto p = ProxyServerHostResolver.load()) {
    // ctx and host are copied, since the second attempt needs them again. Any error leads to that
    // attempt, which repeats the whole lookup and reaches the stub client if no default resolver
    // is set.
    auto r = co_await resolve(ctx, host, p);
    if (r) co_return r;
  }
  co_return co_await resolve(ctx, host, DefaultResolver.load());
}

}  // namespace

Task<Result<IPs>> LookupIPv4ProxyServerHost(Context ctx, std::string host) {
  // The resolver is chosen once, up front. Unlike the Resolve variants, a failed lookup is not
  // repeated with the default resolver.
  return LookupIPv4WithResolver(std::move(ctx), std::move(host), proxyServerResolver());
}
Task<Result<IPs>> LookupIPv6ProxyServerHost(Context ctx, std::string host) {
  return LookupIPv6WithResolver(std::move(ctx), std::move(host), proxyServerResolver());
}
Task<Result<IPs>> LookupIPProxyServerHost(Context ctx, std::string host) {
  return LookupIPWithResolver(std::move(ctx), std::move(host), proxyServerResolver());
}
Task<Result<IP>> ResolveIPv4ProxyServerHost(Context ctx, std::string host) {
  return resolveProxyServer(std::move(ctx), std::move(host), &ResolveIPv4WithResolver);
}
Task<Result<IP>> ResolveIPv6ProxyServerHost(Context ctx, std::string host) {
  return resolveProxyServer(std::move(ctx), std::move(host), &ResolveIPv6WithResolver);
}
Task<Result<IP>> ResolveProxyServerHost(Context ctx, std::string host) {
  return resolveProxyServer(std::move(ctx), std::move(host), &ResolveIPWithResolver);
}

bool FakeIPEnabled() {
  // The pointer is loaded once, so the null test and the call see the same enhancer even if it is
  // replaced meanwhile. Without one the answer is false.
  auto e = DefaultEnhancer.load();
  return e && e->FakeIPEnabled();
}
bool MappingEnabled() {
  auto e = DefaultEnhancer.load();
  return e && e->MappingEnabled();
}
bool IsFakeIP(const IP& ip) {
  auto e = DefaultEnhancer.load();
  return e && e->IsFakeIP(ip);
}
bool IsFakeBroadcastIP(const IP& ip) {
  auto e = DefaultEnhancer.load();
  return e && e->IsFakeBroadcastIP(ip);
}
bool IsExistFakeIP(const IP& ip) {
  auto e = DefaultEnhancer.load();
  return e && e->IsExistFakeIP(ip);
}
Status FlushFakeIP() {
  if (auto e = DefaultEnhancer.load()) return e->FlushFakeIP();
  // With no enhancer there is nothing to flush, which counts as success.
  return {};
}
std::pair<std::string, bool> FindHostByIP(const IP& ip) {
  if (auto e = DefaultEnhancer.load()) return e->FindHostByIP(ip);
  // The second value tells whether a host was found; an empty name alone is not the signal.
  return {std::string(), false};
}

Task<Result<Msg>> ServeMsg(Context ctx, Msg m) {
  auto s = DefaultLocalServer.load();
  // A missing local server is reported with the same error as a failed lookup, so callers cannot
  // tell the two apart by it.
  if (!s) co_return Fail(ErrIPNotFound);
  co_return co_await s->ServeMsg(ctx, std::move(m));
}

}  // namespace core::component::resolver
