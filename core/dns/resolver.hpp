// The resolver: answers DNS questions for the whole core through a cache that keeps serving
// expired answers (TTL 1) while it refreshes them, merges concurrent identical questions into
// one upstream exchange, picks the upstream servers by the nameserver policy, and for address
// questions falls back from the main to the fallback servers when the main answer looks
// untrustworthy.
//
//   auto r = NewResolver(cfg);                              // never fails
//   auto reply = co_await r->ExchangeContext(ctx, query);   // Result<Msg>
//   auto ips = co_await r->LookupIP(ctx, "example.org");    // IPv4 first, AAAA within 30 ms
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/common/cache/cache.hpp"
#include "core/common/nnip/nnip.hpp"
#include "core/component/fakeip/pool.hpp"
#include "core/component/geodata/router/router.hpp"
#include "core/component/resolver/resolver.hpp"
#include "core/constant/dns.hpp"
#include "core/dns/client.hpp"
#include "core/dns/filters.hpp"
#include "core/dns/flight.hpp"

namespace core::dns {

namespace resolver = component::resolver;

struct FallbackFilter {
  bool GeoIP = false;
  std::string GeoIPCode;
  std::vector<common::nnip::Prefix> IPCIDR;
  std::vector<std::string> Domain;
  std::vector<component::geodata::router::DomainMatcherPtr> GeoSite;
};

// Everything the resolver and the enhancer are built from.
struct ResolverConfig {
  std::vector<NameServer> Main;
  std::vector<NameServer> Fallback;
  std::vector<NameServer> Default;      // resolve the host names of the other servers
  std::vector<NameServer> ProxyServer;  // for the names of proxy servers
  bool IPv6 = false;
  constant::DNSMode EnhancedMode;
  dns::FallbackFilter FallbackFilter;
  component::fakeip::PoolPtr Pool;
  resolver::HostsPtr Hosts;
  // Key: a domain pattern, or "geosite:" with an optional "!" and a GeoSite list name. Entries
  // are taken in this order (the first GeoSite entry that applies wins).
  std::vector<std::pair<std::string, std::vector<NameServer>>> NameServerPolicy;
};

// The servers one nameserver-policy entry names.
class Policy {
 public:
  explicit Policy(std::vector<ClientPtr> data) : data(std::move(data)) {}
  const std::vector<ClientPtr>& GetData() const { return data; }
  // By the number of clients: no other policy 1, fewer than other -1, equal 0, more 1.
  int Compare(const Policy* other) const;

 private:
  std::vector<ClientPtr> data;
};
using PolicyPtr = std::shared_ptr<const Policy>;
inline PolicyPtr NewPolicy(std::vector<ClientPtr> data) { return std::make_shared<const Policy>(std::move(data)); }

struct geositePolicyRecord {
  DomainFilterPtr matcher;
  PolicyPtr policy;
  bool inversedMatching = false;
};

// Answers as the cache holds them (each caller gets its own copy).
using MsgCache = common::cache::LruCache<std::string, std::shared_ptr<const Msg>>;

class Resolver final : public resolver::Resolver, public std::enable_shared_from_this<Resolver> {
 public:
  // Fails with "should have one question at least" for a query without a question.
  Task<Result<Msg>> ExchangeContext(Context ctx, Msg m) override;
  Task<Result<Msg>> Exchange(Msg m) { return ExchangeContext(Context::Background(), std::move(m)); }
  // A and AAAA at once; the AAAA addresses that arrive within the AAAA wait follow the IPv4
  // ones. A failed A lookup is returned as it failed unless AAAA answered in time.
  Task<Result<std::vector<IP>>> LookupIP(Context ctx, std::string host) override;
  Task<Result<std::vector<IP>>> LookupIPv4(Context ctx, std::string host) override;
  Task<Result<std::vector<IP>>> LookupIPv6(Context ctx, std::string host) override;
  // A first, AAAA only when A fails.
  Task<Result<std::vector<IP>>> LookupIPPrimaryIPv4(Context ctx, std::string host);
  Task<Result<IP>> ResolveIP(Context ctx, std::string host) override;
  Task<Result<IP>> ResolveIPv4(Context ctx, std::string host) override;
  Task<Result<IP>> ResolveIPv6(Context ctx, std::string host) override;

  // There are main servers (the executor installs a proxy-server resolver only then).
  bool HasProxyServer() const { return !main.empty(); }
  bool IPv6() const { return ipv6; }
  const resolver::HostsPtr& Hosts() const { return hosts; }
  // The cache holds an answer (fresh or stale) for m's first question.
  bool Cached(const Msg& m) const { return lruCache->Exist(QuestionKey(m)); }
  // Callers waiting on the exchange in flight for m's first question (tests and diagnostics).
  int Waiting(const Msg& m) const { return group->Callers(QuestionKey(m)); }
  // Exchanges running now (tests and diagnostics).
  size_t InFlight() const { return group->InFlight(); }

  // The answer of the servers (policy, fallback) without the cache, merged with concurrent
  // identical questions; success fills the cache.
  // Awaited at once by each caller, which keeps m alive.
  Task<Result<Msg>> exchangeWithoutCache(Context ctx, const Msg& m);

 private:
  friend std::shared_ptr<Resolver> NewResolver(ResolverConfig config, const Tuning& tuning);
  friend std::shared_ptr<Resolver> NewProxyServerHostResolver(const std::shared_ptr<Resolver>& old);
  using Answer = std::shared_ptr<const Msg>;
  using Group = FlightGroup<Answer>;

  Resolver() = default;
  Group::Func flight(std::shared_ptr<const Msg> q, std::string key);
  Task<Result<Msg>> ipExchange(Context ctx, std::shared_ptr<const Msg> q);
  Task<Result<Msg>> batchExchange(Context ctx, const std::vector<ClientPtr>& clients, std::shared_ptr<const Msg> q);
  const std::vector<ClientPtr>* matchPolicy(const Msg& m) const;
  bool shouldOnlyQueryFallback(const Msg& m) const;
  bool shouldIPFallback(const IP& ip) const;
  void putMsgToCache(const std::string& key, const Msg& m);
  void refreshInBackground(std::shared_ptr<const Msg> q);
  Task<Result<std::vector<IP>>> lookupIP(Context ctx, std::string host, uint16_t qtype);

  bool ipv6 = false;
  resolver::HostsPtr hosts;
  std::vector<ClientPtr> main;
  std::optional<std::vector<ClientPtr>> fallback;  // absent, not merely empty, without fallback servers
  std::vector<DomainFilterPtr> fallbackDomainFilters;
  std::vector<IPFilterPtr> fallbackIPFilters;
  std::shared_ptr<Group> group = Group::Make();
  std::shared_ptr<MsgCache> lruCache;
  std::shared_ptr<component::trie::DomainTrie<PolicyPtr>> policy;
  std::vector<geositePolicyRecord> geositePolicy;
  std::vector<ClientPtr> proxyServer;
  Tuning tuning;
};
using DNSResolverPtr = std::shared_ptr<Resolver>;

DNSResolverPtr NewResolver(ResolverConfig config, const Tuning& tuning = {});
// The resolver for proxy-server names: the proxy-server servers as its main servers, the same
// hosts, policy and cache (shared), no fallback.
DNSResolverPtr NewProxyServerHostResolver(const DNSResolverPtr& old);

}  // namespace core::dns
