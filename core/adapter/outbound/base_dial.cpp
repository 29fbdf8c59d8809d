// The parts of the base that reach the dialer and the resolver front.
#include "core/adapter/outbound/base.hpp"
#include "core/common/format/format.hpp"
#include "core/component/dialer/options.hpp"
#include "core/component/resolver/resolver.hpp"

namespace core::adapter::outbound {

namespace dialer = component::dialer;
namespace resolver = component::resolver;

// Takes opts by value, so the caller's list stays as it was, and adds only settings that are set:
// an empty interface, a zero mark or Fast Open off appends nothing and leaves the caller's choice
// in force.
constant::DialOptions Base::DialOptions(constant::DialOptions opts) const {
  if (!iface_.empty()) opts.push_back(dialer::WithInterface(iface_));
  if (rmark_ != 0) opts.push_back(dialer::WithRoutingMark(rmark_));
  // The flag of WithOnlySingleStack picks the family: true is IPv4, false is IPv6. DualStack
  // reaches the default branch and adds no option.
  switch (prefer_) {
    case DNSPrefer::IPv4Only:
      opts.push_back(dialer::WithOnlySingleStack(true));
      break;
    case DNSPrefer::IPv6Only:
      opts.push_back(dialer::WithOnlySingleStack(false));
      break;
    case DNSPrefer::IPv4Prefer:
      opts.push_back(dialer::WithIPv4Preferred());
      break;
    case DNSPrefer::IPv6Prefer:
      opts.push_back(dialer::WithIPv6Preferred());
      break;
    default:
      break;
  }
  if (tfo_) opts.push_back(dialer::WithTFO(true));
  return opts;
}

namespace {

// ip and port as a UDP address of network ("udp", "udp4", "udp6").
Result<net::AddrPort> udpAddr(std::string_view network, const net::IP& ip, const std::string& port,
                              const std::string& address) {
  const net::IP addr = net::Unmap(ip);
  if ((network == "udp4" && !addr.is_v4()) || (network == "udp6" && !addr.is_v6())) {
    return Fail(Errorf("address %s: no suitable address found", address));
  }
  // The port is still text here; parsing the joined form turns it into a number, and a parse error
  // goes back to the caller.
  auto ap = net::ParseAddrPort(net::JoinHostPort(addr.to_string(), port));
  if (!ap) return Fail(ap.error());
  return *ap;
}

// The first address of the wanted family in ips, else the first of all.
std::optional<net::IP> pick(const std::vector<net::IP>& ips, bool v6) {
  for (const auto& ip : ips) {
    if (net::Unmap(ip).is_v6() == v6) return ip;
  }
  // Must precede front(), which is undefined on an empty vector.
  if (ips.empty()) return std::nullopt;
  return ips.front();
}

}  // namespace

// The strings are taken by value because the coroutine still reads them after it has been
// suspended in the lookup.
Task<Result<net::AddrPort>> resolveUDPAddr(Context ctx, std::string network, std::string address) {
  auto hp = net::SplitHostPort(address);
  if (!hp) co_return Fail(hp.error());
  // The lookup is not told the network, so a wrong family shows only afterwards, in udpAddr.
  auto ip = co_await resolver::ResolveProxyServerHost(ctx, hp->first);
  if (!ip) co_return Fail(ip.error());
  co_return udpAddr(network, *ip, hp->second, address);
}

Task<Result<net::AddrPort>> resolveUDPAddrWithPrefer(Context ctx, std::string network, std::string address,
                                                     DNSPrefer prefer) {
  auto hp = net::SplitHostPort(address);
  if (!hp) co_return Fail(hp.error());
  // Refers into hp, which lives in the coroutine frame and so outlasts each co_await below.
  const std::string& host = hp->first;
  std::optional<net::IP> chosen;
  switch (prefer) {
    case DNSPrefer::IPv4Only: {
      auto ip = co_await resolver::ResolveIPv4ProxyServerHost(ctx, host);
      if (!ip) co_return Fail(ip.error());
      chosen = *ip;
      break;
    }
    case DNSPrefer::IPv6Only: {
      auto ip = co_await resolver::ResolveIPv6ProxyServerHost(ctx, host);
      if (!ip) co_return Fail(ip.error());
      chosen = *ip;
      break;
    }
    // DualStack and both prefer modes come here; IPv6Prefer alone asks pick for IPv6, and each may
    // fall back to the other family.
    default: {
      auto ips = co_await resolver::LookupIPProxyServerHost(ctx, host);
      if (!ips) co_return Fail(ips.error());
      chosen = pick(*ips, prefer == DNSPrefer::IPv6Prefer);
    }
  }
  // A lookup that found nothing and said nothing.
  if (!chosen) co_return Fail(Errorf("address %s: no suitable address found", address));
  co_return udpAddr(network, *chosen, hp->second, address);
}

}  // namespace core::adapter::outbound
