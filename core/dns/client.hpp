// Upstream DNS servers: the setting of one server (NameServer), the client interface the
// resolver calls, the plain client for UDP, TCP and DNS over TLS, the dialing of upstream
// connections (directly, bound to an interface, or through a proxy of the core), and the
// parallel exchange over a set of clients in which the first success wins.
//
//   auto clients = Transform({{.Net = "tcp-tls", .Addr = "dns.test:853"}}, defaultResolver);
//   auto reply = co_await BatchExchange(ctx, clients, query);     // Result<Msg>
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core/common/net/conn.hpp"
#include "core/common/task/context.hpp"
#include "core/component/dialer/options.hpp"
#include "core/component/resolver/dnsclient/exchange.hpp"
#include "core/component/resolver/resolver.hpp"
#include "core/dns/util.hpp"

namespace core::dns {

using common::task::Context;
using common::task::Task;
using component::resolver::ResolverPtr;
using Duration = std::chrono::nanoseconds;

class Client;
using ClientPtr = std::shared_ptr<Client>;
struct NameServer;

// The time limits and sizes of the DNS subsystem, and how clients are made. Tests shorten the
// limits and put their own clients in; nothing else changes them.
struct Tuning {
  Duration Timeout = std::chrono::seconds(5);         // one exchange, one batch, one flight
  Duration AAAAWait = std::chrono::milliseconds(30);  // LookupIP's wait for the AAAA half
  int64_t CacheSize = 4096;                           // answers kept by a resolver
  // Makes the clients of a server list in place of Transform when set.
  std::function<std::vector<ClientPtr>(const std::vector<NameServer>& servers, ResolverPtr r)> Clients;
};

// One upstream server as the profile names it.
struct NameServer {
  std::string Net;   // "" (UDP), "tcp", "tcp-tls", "https", "quic", "dhcp"
  std::string Addr;  // "host:port"; the URL for "https"; the interface for "dhcp"
  // The interface to bind to, read at every exchange; none: unbound.
  std::shared_ptr<const component::dialer::AtomicText> Interface;
  std::string ProxyAdapter;  // a proxy or group of the core, or else an interface name
  std::map<std::string, std::string> Params;
  bool PreferH3 = false;

  friend bool operator==(const NameServer&, const NameServer&) = default;
};

// The dialer's DefaultInterface as a NameServer's holder (servers from the profile use it).
std::shared_ptr<const component::dialer::AtomicText> DefaultInterfaceHolder();

// An upstream client. Shared by every exchange that runs at the same time; the query is only
// read (callers pass one message to several clients at once).
class Client {
 public:
  virtual ~Client() = default;
  // The server, for log lines: "udp://1.2.3.4:53", "tls://[::1]:853".
  virtual std::string Address() = 0;
  // The answer of the server to m (which must stay alive until the call completes).
  virtual Task<Result<Msg>> ExchangeContext(Context ctx, Msg m) = 0;
  Task<Result<Msg>> Exchange(Msg m) { return ExchangeContext(Context::Background(), std::move(m)); }
};

// One client per server, in order. r resolves the servers' host names (none: the hosts must
// be address literals).
std::vector<ClientPtr> Transform(const std::vector<NameServer>& servers, ResolverPtr r, const Tuning& tuning = {});

// Opens upstream connections: directly (resolving with r), bound to an interface, or through
// the proxy named proxyName. For "udp" networks the connection is a datagram stream.
using DialHandler = component::resolver::dnsclient::DialFunc;
DialHandler GetDialHandler(ResolverPtr r, std::string proxyName, component::dialer::Options opts);

// An unconnected packet socket for address ("host:port"), directly or through proxyName.
Task<Result<common::net::PacketConnPtr>> ListenPacket(Context ctx, std::string proxyName, std::string network,
                                                      std::string address, ResolverPtr r,
                                                      component::dialer::Options opts);

// "all DNS requests failed"
extern const Error ErrAllFailed;

// Sends query to every client at once; the first answer whose rcode is success or NXDOMAIN
// wins and stops the others. Any other rcode counts as that member's failure. Without a
// winner the error is ErrAllFailed followed by each member's failure in order ("all DNS requests
// failed: udp://127.0.0.1:53: server failure; ..."). Bounded by timeout.
Task<Result<Msg>> BatchExchange(Context ctx, std::vector<ClientPtr> clients, std::shared_ptr<const Msg> query,
                                Duration timeout = std::chrono::seconds(5));

}  // namespace core::dns
