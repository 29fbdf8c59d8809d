/*
 * Turns a network name and an address into a connection or a packet socket. DialContext builds the
 * option record, picks one of two strategy pairs and hands over to its single- or dual-stack
 * function, which resolves the host and then dials the addresses in turn, all at once, or as a
 * race between the families. ListenPacket awaits nothing: it hangs socket hooks on a ListenConfig
 * and opens the socket last. The strategy pair is process-wide state behind one atomic pointer;
 * resolverDialContext uses neither the options nor the strategies.
 */
#include "core/component/dialer/dialer.hpp"

#include "core/common/format/format.hpp"
#include "core/component/dialer/bind.hpp"
#include "core/component/dialer/race.hpp"
#include "core/component/resolver/dnsclient/client.hpp"

namespace core::component::dialer {

namespace net = common::net;
namespace task = common::task;

namespace {

// The strategy pair and the switch that chose it, swapped as one.
struct strategies {
  dialStrategy singleStack;
  dialStrategy dualStack;
  bool tcpConcurrent;
};

const strategies kSerial{&serialSingleStackDialContext, &serialDualStackDialContext, false};
const strategies kConcurrent{&concurrentSingleStackDialContext, &concurrentDualStackDialContext, true};

// Points at one of the two constants above, so nothing is ever freed: a dial that has loaded it
// can go on using it while SetDial stores the other.
std::atomic<const strategies*> gStrategies{&kSerial};

struct parsedAddr {
  std::vector<IP> ips;
  std::string port;
};

// The lookup that fits the network: one family or both, through the given resolver or as a
// proxy-server name.
Task<Result<std::vector<IP>>> lookupFor(Context ctx, const std::string& network, const std::string& host,
                                        const resolver::ResolverPtr& r) {
  if (network == "tcp4" || network == "udp4") {
    return r ? resolver::LookupIPv4WithResolver(ctx, host, r) : resolver::LookupIPv4ProxyServerHost(ctx, host);
  }
  if (network == "tcp6" || network == "udp6") {
    return r ? resolver::LookupIPv6WithResolver(ctx, host, r) : resolver::LookupIPv6ProxyServerHost(ctx, host);
  }
  return r ? resolver::LookupIPWithResolver(ctx, host, r) : resolver::LookupIPProxyServerHost(ctx, host);
}

// Takes its arguments by value so that the coroutine frame owns them: lookupFor gets references to
// network, hp->first and r, which must outlive the await.
Task<Result<parsedAddr>> parseAddr(Context ctx, std::string network, std::string address, resolver::ResolverPtr r) {
  auto hp = net::SplitHostPort(address);
  if (!hp) co_return Fail(hp.error());
  auto ips = co_await lookupFor(ctx, network, hp->first, r);
  // The cause stays wrapped, so callers can still compare the result with errors such as
  // resolver::ErrIPNotFound.
  if (!ips) co_return Fail(Errorf("dns resolve failed: %w", ips.error()));
  co_return parsedAddr{std::move(*ips), hp->second};
}

using addrDial = Task<Result<ConnPtr>> (*)(Context, std::string, std::vector<IP>, std::string, option);

// One family's racer in the dual-stack race.
racer familyRacer(addrDial dial, std::string network, std::vector<IP> ips, std::string port, const option& opt) {
  // The [=] capture copies the record behind opt too, so a racer does not depend on its caller's
  // frame. The closure keeps its own ips and passes a copy to each call.
  return [=](Context c) { return dial(std::move(c), network, ips, port, opt); };
}

Task<Result<ConnPtr>> dualStack(Context ctx, std::string network, std::vector<IP> ips, std::string port,
                                const option& opt, addrDial dial) {
  auto [v4, v6] = sortationAddr(ips);
  // A family without an address has nothing to race: its instant "no ip address" would only
  // compete with the real outcome of the other family.
  if (v4.empty() || v6.empty()) {
    // If both families are empty, an empty list goes to dial, which then decides the error.
    std::vector<IP> only = v4.empty() ? std::move(v6) : std::move(v4);
    co_return co_await dial(ctx, network, std::move(only), port, opt);
  }
  auto [rctx, cancel] = racerContext(ctx, opt);
  auto r = co_await dualStackRace(rctx, familyRacer(dial, network, std::move(v4), port, opt),
                                  familyRacer(dial, network, std::move(v6), port, opt), opt.prefer);
  // Both racers dial under rctx, so it is cancelled only once the race has returned a result.
  cancel();
  co_return r;
}

}  // namespace

Task<Result<ConnPtr>> serialSingleStackDialContext(Context ctx, std::string network, std::string address, option opt) {
  auto a = co_await parseAddr(ctx, network, address, opt.resolver);
  if (!a) co_return Fail(a.error());
  co_return co_await serialDialContext(ctx, network, std::move(a->ips), a->port, opt);
}

Task<Result<ConnPtr>> serialDualStackDialContext(Context ctx, std::string network, std::string address, option opt) {
  auto a = co_await parseAddr(ctx, network, address, opt.resolver);
  if (!a) co_return Fail(a.error());
  co_return co_await dualStack(ctx, network, std::move(a->ips), a->port, opt, &serialDialContext);
}

Task<Result<ConnPtr>> concurrentSingleStackDialContext(Context ctx, std::string network, std::string address,
                                                       option opt) {
  auto a = co_await parseAddr(ctx, network, address, opt.resolver);
  if (!a) co_return Fail(a.error());
  co_return co_await parallelDialContext(ctx, network, std::move(a->ips), a->port, opt);
}

Task<Result<ConnPtr>> concurrentDualStackDialContext(Context ctx, std::string network, std::string address,
                                                     option opt) {
  auto a = co_await parseAddr(ctx, network, address, opt.resolver);
  if (!a) co_return Fail(a.error());
  // Without a preferred family there is no head start to give, so the addresses of both families
  // go into a single parallel dial.
  if (opt.prefer != 4 && opt.prefer != 6) {
    co_return co_await parallelDialContext(ctx, network, std::move(a->ips), a->port, opt);
  }
  co_return co_await dualStack(ctx, network, std::move(a->ips), a->port, opt, &parallelDialContext);
}

Task<Result<ConnPtr>> DialContext(Context ctx, std::string network, std::string address, Options options) {
  const option opt = applyOptions(options);
  if (opt.network == 4 || opt.network == 6) {
    // A fixed family overrides the one in the name: with network 4, both "tcp" and "tcp6" become
    // "tcp4" and take the single-stack path below.
    network = (network.find("tcp") != std::string::npos ? "tcp" : "udp") + std::to_string(opt.network);
  }
  const strategies* s = gStrategies.load();
  if (network == "tcp" || network == "udp") co_return co_await s->dualStack(ctx, network, address, opt);
  if (network == "tcp4" || network == "tcp6" || network == "udp4" || network == "udp6") {
    co_return co_await s->singleStack(ctx, network, address, opt);
  }
  co_return Fail(std::string("invalided network stack"));
}

Task<Result<PacketConnPtr>> ListenPacket(Context ctx, std::string network, std::string address, Options options) {
  const option opt = applyOptions(options);
  // This is the one look at ctx: nothing below awaits, so a later cancellation does not stop the
  // listen.
  if (auto e = ctx.Err()) co_return Fail(*e);
  ListenConfig lc;
  if (!opt.interfaceName.empty()) {
    auto a = bindIfaceToListenConfig(opt.interfaceName, lc, network, address);
    if (!a) co_return Fail(a.error());
    // The bind step may hand back a different address, so it comes before the mark hook and the
    // listen, which both use the result.
    address = *a;
  }
  if (opt.addrReuse) addrReuseToListenConfig(lc);
  if (opt.routingMark != 0) bindMarkToListenConfig(opt.routingMark, lc, network, address);
  auto pc = lc.ListenPacket(network, address);
  if (!pc) co_return Fail(pc.error());
  co_return PacketConnPtr(std::move(*pc));
}

void SetDial(bool concurrent) { gStrategies.store(concurrent ? &kConcurrent : &kSerial); }

bool GetTcpConcurrent() { return gStrategies.load()->tcpConcurrent; }

Task<Result<ConnPtr>> Dialer::DialContext(Context ctx, std::string network, std::string address) {
  // WithOption overwrites the defaults that applyOptions loads first, so a change to
  // DefaultInterface after the Dialer was made does not reach its dials.
  return dialer::DialContext(ctx, std::move(network), std::move(address), {WithOption(Opt)});
}

Task<Result<PacketConnPtr>> Dialer::ListenPacket(Context ctx, std::string network, std::string address, net::AddrPort) {
  return dialer::ListenPacket(ctx, std::move(network), std::move(address), {WithOption(Opt)});
}

bool Dialer::SameAs(const constant::Dialer& other) const {
  const auto* d = dynamic_cast<const Dialer*>(&other);
  if (!d) return false;
  const auto& o = d->Opt;
  // Resolvers are compared by pointer: two separate ones with equal settings make the dialers
  // differ.
  return Opt.interfaceName == o.interfaceName && Opt.addrReuse == o.addrReuse && Opt.routingMark == o.routingMark &&
         Opt.network == o.network && Opt.prefer == o.prefer && Opt.tfo == o.tfo && Opt.resolver == o.resolver;
}

Dialer NewDialer(Options options) {
  Dialer d;
  d.Opt = applyOptions(options);
  return d;
}

void Init() { resolver::dnsclient::Default().SetDial(&resolverDialContext); }

Task<Result<ConnPtr>> resolverDialContext(Context ctx, std::string network, std::string address) {
  // The address has to be an IP with a port; looking up a host name would need the very client
  // that is dialing.
  auto ap = net::ParseAddrPort(address);
  if (!ap) co_return Fail(ap.error());
  StreamDialer d;
  if (const std::string ifc = DefaultInterface.Load(); !ifc.empty()) {
    // A missing interface must not cut the process off from DNS: dial unbound then.
    (void)bindIfaceToDialer(ifc, d, network, ap->addr);
  }
  co_return co_await d.DialContext(ctx, network, *ap);
}

}  // namespace core::component::dialer
