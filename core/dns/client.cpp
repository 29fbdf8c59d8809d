/*
 * Sends DNS queries to upstream servers and opens the connections they need. Transform turns
 * server settings into clients; a plain client finds its server's address, gets a dialer from
 * GetDialHandler and makes one exchange per connection. The dialing ends in dialThrough, which
 * goes direct, through a named proxy or out of a named interface. BatchExchange runs askOne for
 * every client under one picker, returns the first usable answer, and otherwise builds its error
 * from the failures the members recorded in a shared, locked list.
 */
#include "core/dns/client.hpp"

#include <mutex>
#include <random>

#include "core/common/format/format.hpp"
#include "core/common/net/bindconn.hpp"
#include "core/common/picker/picker.hpp"
#include "core/component/dialer/dialer.hpp"
#include "core/component/tls/handshake.hpp"
#include "core/dns/dhcp.hpp"
#include "core/dns/doh.hpp"
#include "core/dns/doq.hpp"
#include "core/log/log.hpp"
#include "core/tunnel/proxies.hpp"

namespace core::dns {

namespace net = common::net;
namespace dialer = component::dialer;
namespace resolver = component::resolver;
using dnsclient::Transport;

const Error ErrAllFailed = Error::Sentinel("all DNS requests failed");

// Comparing two holders compares the address they point to, so servers that use this one are equal
// in NameServer's operator==.
std::shared_ptr<const dialer::AtomicText> DefaultInterfaceHolder() {
  // The holder is a process-wide object: the pointer shares no ownership.
  return std::shared_ptr<const dialer::AtomicText>(std::shared_ptr<void>(), &dialer::DefaultInterface);
}

namespace {

// n must be at least 1: for 0 the upper bound n - 1 wraps to the largest size_t. Both bounds are
// inclusive, so n = 3 yields 0, 1 or 2. Each thread has its own generator, which is why no lock is
// needed.
size_t randomIndex(size_t n) {
  thread_local std::mt19937_64 gen{std::random_device{}()};
  return std::uniform_int_distribution<size_t>(0, n - 1)(gen);
}

// Plain DNS over UDP, TCP or TLS to one server.
class plainClient final : public Client {
 public:
  // An address that does not split leaves host_ and port_ empty, and construction reports nothing;
  // the exchange is where it shows. Splitting "[::1]:53" strips the brackets and JoinHostPort puts
  // them back for addr_.
  plainClient(const NameServer& s, ResolverPtr r, Duration timeout)
      : net_(s.Net), r_(std::move(r)), iface_(s.Interface), proxyAdapter_(s.ProxyAdapter), timeout_(timeout) {
    if (auto hp = net::SplitHostPort(s.Addr)) {
      host_ = hp->first;
      port_ = hp->second;
    }
    const bool tcp = net_.starts_with("tcp");
    // Both ends of the name count: "tcp-tls" is TLS, "tcp" is plain TCP, and "" falls through to
    // UDP. tls_ therefore implies TCP, and a UDP exchange never reaches the handshake.
    tls_ = tcp && net_.ends_with("tls");
    const char* scheme = tls_ ? "tls" : tcp ? "tcp" : "udp";
    addr_ = Sprintf("%s://%s", scheme, net::JoinHostPort(host_, port_));
  }

  std::string Address() override { return addr_; }

  Task<Result<Msg>> ExchangeContext(Context ctx, Msg m) override {
    // Where the server is: through the given resolver (the hosts table first), else a literal.
    IP ip;
    if (r_) {
      auto ips = co_await resolver::LookupIPWithResolver(ctx, host_, r_);
      if (!ips) co_return Fail(Errorf("use default dns resolve failed: %w", ips.error()));
      if (ips->empty()) co_return Fail(Errorf("%w: %s", resolver::ErrIPNotFound, host_));
      // The empty case has returned above, which keeps randomIndex's precondition. The choice is
      // made anew at each exchange, so a server with several addresses is not tied to one.
      ip = (*ips)[randomIndex(ips->size())];
    } else {
      auto lit = net::ParseIP(host_);
      if (!lit) co_return Fail(Sprintf("dns %s not a valid ip", host_));
      ip = *lit;
    }
    dialer::Options opts;
    if (iface_) {
      if (auto name = iface_->Load(); !name.empty()) opts.push_back(dialer::WithInterface(name));
    }
    DialHandler dial = GetDialHandler(r_, proxyAdapter_, std::move(opts));
    const std::string address = net::JoinHostPort(ip.to_string(), port_);
    // The time limit starts after the name lookup, which is bounded by ctx alone. The first
    // exchange and the TCP retry share this one limit; the retry gets what the first left over.
    auto [tctx, cancel] = Context::WithTimeout(ctx, timeout_);
    const bool tcp = net_.starts_with("tcp");
    // A clone is sent because the original may still be needed for the TCP retry, which then moves
    // it.
    auto reply = co_await exchangeOnce(tctx, dial, address, tcp ? Transport::Tcp : Transport::Udp, m.Clone());
    // A truncated UDP answer is asked again over TCP, as a stub resolver would.
    if (!tcp && reply && reply->Truncated())
      reply = co_await exchangeOnce(tctx, dial, address, Transport::Tcp, std::move(m));
    cancel();
    co_return reply;
  }

 private:
  // Makes a single exchange on a connection of its own. Once the dial has succeeded, every return
  // path has to close the connection, since nothing else here does.
  Task<Result<Msg>> exchangeOnce(Context ctx, DialHandler dial, std::string address, Transport transport, Msg m) {
    auto conn = co_await dial(ctx, transport == Transport::Tcp ? "tcp" : "udp", address);
    if (!conn) co_return Fail(conn.error());
    net::ConnPtr c = *conn;
    if (tls_) {
      // The configured host is passed as the server name, not the address that was dialed, so a
      // certificate for "dns.test" matches although the connection goes to an IP.
      auto cfg = component::tls::NewClientConfig(host_, false, "");
      if (!cfg) {
        (void)c->Close();
        co_return Fail(cfg.error());
      }
      const component::tls::ConfigPtr settings = *cfg;
      auto t = co_await component::tls::HandshakeClient(ctx, c, *settings, "");
      if (!t) {
        (void)c->Close();
        co_return Fail(t.error());
      }
      // From here on c is the TLS connection, so the exchange and the Close below go through it.
      c = *t;
    }
    auto reply = co_await dnsclient::ExchangeConn(ctx, *c, transport, std::move(m));
    (void)c->Close();
    co_return reply;
  }

  std::string net_;
  ResolverPtr r_;
  std::shared_ptr<const dialer::AtomicText> iface_;
  std::string proxyAdapter_;
  Duration timeout_;
  std::string host_;
  std::string port_;
  bool tls_ = false;
  std::string addr_;
};

constant::MetadataPtr udpMetadata(const IP& ip, const std::string& port) {
  auto m = std::make_shared<constant::Metadata>();
  m->NetWork = constant::NetWork::UDP;
  m->DstIP = ip;
  m->DstPort = port;
  return m;
}

// g++ 12 reports the coroutine frame's own delete as mismatched with its allocation here (a
// false report of the inlined frame allocator).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
Task<Result<net::ConnPtr>> dialThrough(Context ctx, ResolverPtr r, std::string proxyName, dialer::Options opts,
                                       std::string network, std::string address) {
  // Without a name the dialer does everything, including resolving the host with r. Options are
  // appended to this coroutine's own copy, so they do not pile up between calls.
  if (proxyName.empty()) {
    opts.push_back(dialer::WithResolver(r));
    co_return co_await dialer::DialContext(ctx, network, address, opts);
  }
  auto hp = net::SplitHostPort(address);
  if (!hp) co_return Fail(hp.error());
  auto table = tunnel::Proxies();
  constant::ProxyPtr proxy;
  // The proxy pointer is copied out of the table, so the proxy stays alive across the awaits below
  // even if the table is replaced meanwhile.
  if (auto it = table->find(proxyName); it != table->end()) proxy = it->second;
  // A name that is no proxy names the interface to bind to.
  if (!proxy) opts.push_back(dialer::WithInterface(proxyName));

  // Any network whose name lacks "tcp" is handled as UDP. A proxy needs the destination as an IP
  // for this, hence the lookup first.
  if (network.find("tcp") == std::string::npos) {
    auto ip = co_await resolver::ResolveIPWithResolver(ctx, hp->first, r);
    if (!ip) co_return Fail(ip.error());
    auto metadata = udpMetadata(*ip, hp->second);
    if (!proxy) co_return co_await dialer::DialContext(ctx, network, address, opts);
    if (!proxy->SupportUDP()) co_return Fail(Sprintf("proxy adapter [%s] UDP is not supported", proxyName));
    auto pc = co_await proxy->ListenPacketContext(ctx, metadata, opts);
    if (!pc) co_return Fail(pc.error());
    auto peer = metadata->UDPAddr();
    if (!peer) {
      (void)(*pc)->Close();
      co_return Fail(Sprintf("invalid udp address %s", address));
    }
    // The proxy hands out an unconnected packet socket; binding it to the peer makes it usable as
    // the connection the caller expects.
    co_return net::ConnPtr(net::NewBindPacketConn(*pc, *peer));
  }

  auto metadata = std::make_shared<constant::Metadata>();
  metadata->NetWork = constant::NetWork::TCP;
  // A literal goes into DstIP, while a name goes into Host unresolved, so r is not asked on the
  // proxy path.
  if (auto lit = net::ParseIP(hp->first)) {
    metadata->DstIP = *lit;
  } else {
    metadata->Host = hp->first;
  }
  metadata->DstPort = hp->second;
  if (proxy) {
    auto c = co_await proxy->DialContext(ctx, metadata, opts);
    if (!c) co_return Fail(c.error());
    co_return net::ConnPtr(*c);
  }
  opts.push_back(dialer::WithResolver(r));
  co_return co_await dialer::DialContext(ctx, network, address, opts);
}
#pragma GCC diagnostic pop

}  // namespace

std::vector<ClientPtr> Transform(const std::vector<NameServer>& servers, ResolverPtr r, const Tuning& tuning) {
  // A set hook replaces the whole construction, so none of the cases below apply to its clients.
  if (tuning.Clients) return tuning.Clients(servers, std::move(r));
  std::vector<ClientPtr> out;
  out.reserve(servers.size());
  for (const auto& s : servers) {
    if (s.Net == "https") {
      out.push_back(NewDoHClient(s.Addr, r, s.PreferH3, s.Params, s.ProxyAdapter, tuning.Timeout));
    } else if (s.Net == "dhcp") {
      out.push_back(NewDHCPClient(s.Addr, tuning));
    } else if (s.Net == "quic") {
      out.push_back(NewDoQ(r, s.Addr, s.ProxyAdapter, tuning.Timeout));
    } else {
      // This also takes every Net value not matched above, "" and "tcp-tls" among them.
      out.push_back(std::make_shared<plainClient>(s, r, tuning.Timeout));
    }
  }
  return out;
}

DialHandler GetDialHandler(ResolverPtr r, std::string proxyName, dialer::Options opts) {
  // The lambda is no coroutine: it copies its captures into dialThrough's by-value parameters. The
  // returned task thus does not depend on the handler staying alive, and one handler can dial
  // repeatedly, as the TCP retry does.
  return [r = std::move(r), proxyName = std::move(proxyName), opts = std::move(opts)](Context ctx, std::string network,
                                                                                      std::string address) {
    return dialThrough(std::move(ctx), r, proxyName, opts, std::move(network), std::move(address));
  };
}

Task<Result<net::PacketConnPtr>> ListenPacket(Context ctx, std::string proxyName, std::string network,
                                              std::string address, ResolverPtr r, dialer::Options opts) {
  auto hp = net::SplitHostPort(address);
  if (!hp) co_return Fail(hp.error());
  auto table = tunnel::Proxies();
  constant::ProxyPtr proxy;
  if (auto it = table->find(proxyName); it != table->end()) proxy = it->second;
  if (!proxy && !proxyName.empty()) opts.push_back(dialer::WithInterface(proxyName));
  auto ip = co_await resolver::ResolveIPWithResolver(ctx, hp->first, r);
  if (!ip) co_return Fail(ip.error());
  auto metadata = udpMetadata(*ip, hp->second);
  // The direct socket gets an empty local address and is not tied to the destination. The lookup
  // above has still run, so an unresolvable host fails before a socket is opened.
  if (!proxy) co_return co_await dialer::ListenPacket(ctx, network, "", opts);
  if (!proxy->SupportUDP()) co_return Fail(Sprintf("proxy adapter [%s] UDP is not supported", proxyName));
  auto pc = co_await proxy->ListenPacketContext(ctx, metadata, opts);
  if (!pc) co_return Fail(pc.error());
  co_return net::PacketConnPtr(*pc);
}

namespace {

using Answer = std::shared_ptr<Msg>;

std::vector<std::string> ipTexts(const std::vector<IP>& ips) {
  std::vector<std::string> out;
  out.reserve(ips.size());
  for (const auto& ip : ips) out.push_back(ip.to_string());
  return out;
}

// The members' failures, by position, for the batch's error.
struct failures {
  std::mutex mu;
  std::vector<std::optional<Error>> errs;
};

// Asks one member and records its failure under its own index before returning. A reply with a
// usable rcode, including NXDOMAIN, is returned as an answer and leaves its slot empty.
Task<Result<Answer>> askOne(Context ctx, ClientPtr client, std::shared_ptr<const Msg> query, std::string domain,
                            std::shared_ptr<failures> fails, size_t index) {
  log::Debugln("[DNS] resolve %s from %s", domain, client->Address());
  auto reply = co_await client->ExchangeContext(ctx, query->Clone());
  std::optional<Error> err;
  if (!reply) {
    err = reply.error();
  } else if (const int rc = reply->Rcode(); rc != dnsclient::RcodeSuccess && rc != dnsclient::RcodeNameError) {
    // A server that cannot or will not answer is no answer: the next member may have one.
    err = rc == dnsclient::RcodeServerFailure || rc == dnsclient::RcodeRefused
              ? Error("server failure")
              : Error(Sprintf("server answered %s", dnsclient::RcodeText(rc)));
  }
  if (err) {
    // No co_await follows within this block, so the lock is not held across a suspension.
    std::lock_guard l(fails->mu);
    fails->errs[index] = Wrap(*err, client->Address());
    co_return Fail(*err);
  }
  log::Debugln("[DNS] %s --> %s, from %s", domain, ipTexts(MsgToIP(*reply)), client->Address());
  co_return std::make_shared<Msg>(std::move(*reply));
}

}  // namespace

Task<Result<Msg>> BatchExchange(Context ctx, std::vector<ClientPtr> clients, std::shared_ptr<const Msg> query,
                                Duration timeout) {
  if (clients.empty()) co_return Fail(ErrAllFailed);
  auto [picker, pctx] = common::picker::Picker<Answer>::WithTimeout(ctx, timeout);
  const std::string domain = MsgToDomain(*query);
  // Ownership is shared with every member, so the list stays valid for one that finishes after
  // this function has returned. It is sized before the first member starts, because a later resize
  // could move slots being written.
  auto fails = std::make_shared<failures>();
  fails->errs.resize(clients.size());
  for (size_t i = 0; i < clients.size(); ++i) {
    picker.Go([pctx = pctx, client = clients[i], query, domain, fails, i]() {
      return askOne(pctx, client, query, domain, fails, i);
    });
  }
  Answer won = co_await picker.Wait();
  // A null Answer means that no member succeeded.
  if (won) co_return std::move(*won);
  std::string detail;
  {
    std::lock_guard l(fails->mu);
    for (const auto& e : fails->errs) {
      if (!e) continue;
      detail += detail.empty() ? "" : "; ";
      detail += e->Message();
    }
  }
  // The caller's own cancellation is reported only when no member recorded a failure; otherwise
  // the recorded failures say more. Should the batch time out with nothing recorded, the bare
  // ErrAllFailed is returned.
  if (auto e = ctx.Err(); e && detail.empty()) co_return Fail(*e);
  if (detail.empty()) co_return Fail(ErrAllFailed);
  // Wrapping with %w keeps the result equal to ErrAllFailed for callers that compare, while the
  // text lists the members.
  co_return Fail(Errorf("%w: %s", ErrAllFailed, detail));
}

}  // namespace core::dns
