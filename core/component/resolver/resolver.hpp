// The process-wide front for name lookups and the fake-address services. The DNS subsystem
// implements Resolver, Enhancer and LocalServer; the executor installs its instances here.
// Lookups consult, in order, the hosts table, an IP literal, a given resolver, the installed
// DefaultResolver and last the process's stub client (dnsclient::Default()).
//
//   auto ips = co_await resolver::LookupIP(ctx, "example.org");        // Result<vector<IP>>
//   auto ip = co_await resolver::ResolveProxyServerHost(ctx, server);   // Result<IP>
//   resolver::DefaultResolver.store(dnsResolver);                       // by the executor
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "core/common/errors/errors.hpp"
#include "core/common/net/addr.hpp"
#include "core/common/task/context.hpp"
#include "core/component/resolver/dnsclient/msg.hpp"
#include "core/component/trie/domain.hpp"

namespace core::component::resolver {

using common::net::IP;
using common::task::Context;
using common::task::Task;
using dnsclient::Msg;

// Errors compared by the DNS subsystem.
extern const Error ErrIPNotFound;    // "couldn't find ip"
extern const Error ErrIPVersion;     // "ip version error"
extern const Error ErrIPv6Disabled;  // "ipv6 disabled"

// A DNS resolver (the DNS subsystem's). Messages passed by reference must stay alive until
// the call completes (await it directly).
class Resolver {
 public:
  virtual ~Resolver() = default;
  // Sends the message through the resolver's servers and returns the answer.
  virtual Task<Result<Msg>> ExchangeContext(Context ctx, Msg m) = 0;
  // IPv4 addresses followed by the IPv6 addresses that arrived in time.
  virtual Task<Result<std::vector<IP>>> LookupIP(Context ctx, std::string host) = 0;
  // An IPv4 literal answers itself, an IPv6 one fails with ErrIPVersion; an empty answer
  // fails with ErrIPNotFound.
  virtual Task<Result<std::vector<IP>>> LookupIPv4(Context ctx, std::string host) = 0;
  // The same for IPv6.
  virtual Task<Result<std::vector<IP>>> LookupIPv6(Context ctx, std::string host) = 0;
  // One address of LookupIP (and its families below).
  virtual Task<Result<IP>> ResolveIP(Context ctx, std::string host) = 0;
  virtual Task<Result<IP>> ResolveIPv4(Context ctx, std::string host) = 0;
  virtual Task<Result<IP>> ResolveIPv6(Context ctx, std::string host) = 0;
};
using ResolverPtr = std::shared_ptr<Resolver>;

// The fake-address and mapping services of the DNS subsystem.
class Enhancer {
 public:
  virtual ~Enhancer() = default;
  // True in fake-ip mode.
  virtual bool FakeIPEnabled() = 0;
  // The host a fake or mapped address stands for.
  virtual std::pair<std::string, bool> FindHostByIP(const IP& ip) = 0;
  // Empties the fake-address pool.
  virtual Status FlushFakeIP() = 0;
  // Remembers host as the name behind ip.
  virtual void InsertHostByIP(const IP& ip, const std::string& host) = 0;
  // The pool currently maps ip.
  virtual bool IsExistFakeIP(const IP& ip) = 0;
  // ip is the last address of the fake range.
  virtual bool IsFakeBroadcastIP(const IP& ip) = 0;
  // ip lies in the fake range (not its gateway or last address).
  virtual bool IsFakeIP(const IP& ip) = 0;
  // True in fake-ip and redir-host modes.
  virtual bool MappingEnabled() = 0;
  // Keeps the pool's state for the next configuration.
  virtual void StoreFakePoolState() = 0;
};
using EnhancerPtr = std::shared_ptr<Enhancer>;

// The DNS handler chain (hosts, fake-address, mapping and resolver steps).
class LocalServer {
 public:
  virtual ~LocalServer() = default;
  // The reply to m, or the chain's error.
  virtual Task<Result<Msg>> ServeMsg(Context ctx, Msg m) = 0;
};
using LocalServerPtr = std::shared_ptr<LocalServer>;

// The hosts table: name patterns to one address each.
using Hosts = trie::DomainTrie<IP>;
using HostsPtr = std::shared_ptr<const Hosts>;

// Process-wide instances, each swapped as a whole while lookups read them. The three DNS
// instances are installed one after another, not as one.
extern std::atomic<ResolverPtr> DefaultResolver;          // none while DNS is off
extern std::atomic<ResolverPtr> ProxyServerHostResolver;  // for proxy-server names; never cleared
extern std::atomic<EnhancerPtr> DefaultEnhancer;
extern std::atomic<LocalServerPtr> DefaultLocalServer;
extern std::atomic<HostsPtr> DefaultHosts;  // never null; starts as an empty table
extern std::atomic<bool> DisableIPv6;       // starts true
// The time limit callers put on rule-time lookups and on DNS queries.
inline constexpr std::chrono::seconds DefaultDNSTimeout{5};

// Lookups with an explicit resolver (none: DefaultResolver, then the stub client).
Task<Result<std::vector<IP>>> LookupIPv4WithResolver(Context ctx, std::string host, ResolverPtr r);
Task<Result<std::vector<IP>>> LookupIPv6WithResolver(Context ctx, std::string host, ResolverPtr r);
Task<Result<std::vector<IP>>> LookupIPWithResolver(Context ctx, std::string host, ResolverPtr r);
// One address chosen at random from the lookup; "couldn't find ip: HOST" when it is empty.
Task<Result<IP>> ResolveIPv4WithResolver(Context ctx, std::string host, ResolverPtr r);
Task<Result<IP>> ResolveIPv6WithResolver(Context ctx, std::string host, ResolverPtr r);
Task<Result<IP>> ResolveIPWithResolver(Context ctx, std::string host, ResolverPtr r);

// The same with DefaultResolver.
Task<Result<std::vector<IP>>> LookupIPv4(Context ctx, std::string host);
Task<Result<std::vector<IP>>> LookupIPv6(Context ctx, std::string host);
Task<Result<std::vector<IP>>> LookupIP(Context ctx, std::string host);
Task<Result<IP>> ResolveIPv4(Context ctx, std::string host);
Task<Result<IP>> ResolveIPv6(Context ctx, std::string host);
Task<Result<IP>> ResolveIP(Context ctx, std::string host);

// Proxy-server names: ProxyServerHostResolver when installed, else DefaultResolver. The
// lookups fail for good with the first resolver; the resolves fall back to DefaultResolver.
Task<Result<std::vector<IP>>> LookupIPv4ProxyServerHost(Context ctx, std::string host);
Task<Result<std::vector<IP>>> LookupIPv6ProxyServerHost(Context ctx, std::string host);
Task<Result<std::vector<IP>>> LookupIPProxyServerHost(Context ctx, std::string host);
Task<Result<IP>> ResolveIPv4ProxyServerHost(Context ctx, std::string host);
Task<Result<IP>> ResolveIPv6ProxyServerHost(Context ctx, std::string host);
Task<Result<IP>> ResolveProxyServerHost(Context ctx, std::string host);

// Helpers over DefaultEnhancer: false, not found or no error when none is installed.
bool FakeIPEnabled();
bool MappingEnabled();
bool IsFakeIP(const IP& ip);
bool IsFakeBroadcastIP(const IP& ip);
bool IsExistFakeIP(const IP& ip);
Status FlushFakeIP();
std::pair<std::string, bool> FindHostByIP(const IP& ip);

// Runs m through DefaultLocalServer; ErrIPNotFound when none is installed.
Task<Result<Msg>> ServeMsg(Context ctx, Msg m);

}  // namespace core::component::resolver
