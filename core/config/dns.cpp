/*
 * Turns the raw DNS and TUN sections into checked records, stopping at the first error.
 * parseNameServer is the core: it makes each server text a URL, looks its scheme up in a table and
 * writes the upstream address, and parseDNS runs it over the main, fallback, policy, proxy-server
 * and default lists. parseDNS only describes the fake-address pool in FakeIPOptions;
 * buildFakeIPPool has to run afterwards to create it. parseTun takes the range that parseDNS
 * parsed and needs the general record's IPv6 and EBpf fields filled beforehand.
 */
#include "core/config/dns.hpp"

#include "core/common/convert/url.hpp"
#include "core/common/format/format.hpp"
#include "core/common/net/addr.hpp"
#include "core/common/utils/strings.hpp"
#include "core/component/geodata/geodata.hpp"
#include "core/component/iface/iface.hpp"
#include "core/config/fields.hpp"
#include "core/log/log.hpp"
#include "core/tunnel/tunnel.hpp"

namespace core::config {

namespace {

using common::format::Errorf;
namespace net = common::net;

// A bare address is a udp server; text without a scheme is a udp "host:port".
std::string parsePureDNSServer(const std::string& server) {
  if (auto ip = net::ParseIP(server)) {
    return ip->is_v4() ? "udp://" + server : "udp://[" + server + "]";
  }
  if (server.find("://") != std::string::npos) return server;
  return "udp://" + server;
}

// What each upstream scheme becomes.
struct upstreamScheme {
  // Written in lower case, since parseNameServer lowers the scheme of the text before comparing.
  std::string_view scheme;
  std::string_view net;
  std::string_view port;  // the default
};
constexpr upstreamScheme kUpstreamSchemes[] = {
    {"udp", "", "53"},       {"tcp", "tcp", "53"},      {"tls", "tcp-tls", "853"},
    {"quic", "quic", "853"}, {"https", "https", "443"}, {"dhcp", "dhcp", ""},
};

// host and port, the URL's port or else the default.
std::string hostWithDefaultPort(const common::convert::URL& u, std::string_view defaultPort) {
  return net::JoinHostPort(u.host, u.port.empty() ? defaultPort : std::string_view(u.port));
}

// Holds a value on every path, so callers dereference it unchecked. Address and length are passed
// on as they are, with no masking.
std::optional<common::nnip::Prefix> toPrefix(const rules::common::Prefix& p) {
  return common::nnip::Prefix{p.ip, p.bits};
}

Result<rules::common::Prefix> parsePrefix(std::string_view text) {
  auto p = rules::common::ParsePrefix(text);
  if (!p) return Fail(Errorf("netip.ParsePrefix(\"%s\"): invalid prefix", text));
  return *p;
}

// Not empty, no trailing dot, no empty label after the first.
bool validDomainPattern(std::string_view key) {
  if (key.empty() || key.back() == '.') return false;
  size_t dot = key.find('.');
  // Each round measures the label after a dot. In "a..b" the first dot is at 1 and the next at 2,
  // which is 1 + 1, so the label is empty and the key fails. A leading dot passes, because the
  // text before the first dot is not measured.
  while (dot != std::string_view::npos) {
    const size_t next = key.find('.', dot + 1);
    if ((next == std::string_view::npos ? key.size() : next) == dot + 1) return false;
    dot = next;
  }
  return true;
}

// A default server must be reached without a lookup: its host is an address.
bool namesServerByIP(const dns::NameServer& ns) {
  if (auto hp = net::SplitHostPort(ns.Addr)) return net::ParseIP(hp->first).has_value();
  auto u = common::convert::ParseURL(ns.Addr);
  if (!u) return true;  // not a URL either (a dhcp interface name, say): nothing to check
  if (net::ParseIP(u->host)) return true;
  if (auto hp = net::SplitHostPort(u->host)) return net::ParseIP(hp->first).has_value();
  return false;
}

}  // namespace

Result<std::vector<dns::NameServer>> parseNameServer(const std::vector<std::string>& servers, bool preferH3) {
  std::vector<dns::NameServer> out;
  out.reserve(servers.size());
  for (size_t i = 0; i < servers.size(); ++i) {
    const std::string text = parsePureDNSServer(servers[i]);
    auto u = common::convert::ParseURL(text);
    if (!u) return Fail(Errorf("DNS NameServer[%d] format error: %s", i, u.error()));
    const std::string scheme = common::utils::ToLowerASCII(u->scheme);
    dns::NameServer ns;
    // The shared holder is stored, not the interface name of this moment, so a later change of
    // interface is seen by servers already parsed.
    ns.Interface = dns::DefaultInterfaceHolder();
    ns.PreferH3 = preferH3;
    ns.ProxyAdapter = u->fragment;
    const upstreamScheme* kind = nullptr;
    for (const auto& k : kUpstreamSchemes) {
      if (k.scheme == scheme) kind = &k;
    }
    // The lookup used the lowered scheme, but the message quotes it as the URL parser returned it.
    if (!kind) return Fail(Errorf("DNS NameServer[%d] unsupport scheme: %s", i, u->scheme));
    ns.Net = kind->net;
    if (kind->scheme == "dhcp") {
      ns.Addr = u->host;  // the interface name as written
    } else if (kind->scheme == "https") {
      // The query is dropped; the port is always written out. Fragment pieces without "="
      // name the proxy (the last one wins), the others are parameters.
      ns.Addr = "https://" + hostWithDefaultPort(*u, kind->port) + u->path;
      // The whole fragment was stored above. Without this reset, a fragment holding only
      // parameters, such as h3=true, would stay behind as a proxy name.
      ns.ProxyAdapter.clear();
      std::string_view rest = u->fragment;
      for (;;) {
        const size_t amp = rest.find('&');
        // With no '&' left, amp is npos and substr takes all that remains. An empty fragment still
        // makes one round, which sets an empty proxy name.
        const std::string_view piece = rest.substr(0, amp);
        const size_t eq = piece.find('=');
        if (eq == std::string_view::npos) {
          ns.ProxyAdapter = std::string(piece);
        } else {
          // Only the first '=' splits, so a&k=v=w&b yields the parameter k with value v=w, and the
          // proxy name a is then replaced by b.
          ns.Params[std::string(piece.substr(0, eq))] = std::string(piece.substr(eq + 1));
        }
        if (amp == std::string_view::npos) break;
        rest.remove_prefix(amp + 1);
      }
    } else {
      ns.Addr = hostWithDefaultPort(*u, kind->port);
    }
    out.push_back(std::move(ns));
  }
  return out;
}

Result<std::vector<std::pair<std::string, std::vector<dns::NameServer>>>> parseNameServerPolicy(
    const std::vector<std::pair<std::string, std::vector<std::string>>>& policy, bool preferH3) {
  std::vector<std::pair<std::string, std::vector<dns::NameServer>>> out;
  for (const auto& [domain, servers] : policy) {
    // Servers are parsed before the key is checked, so an entry with both wrong reports the
    // server.
    auto ns = parseNameServer(servers, preferH3);
    if (!ns) return Fail(ns.error());
    if (!validDomainPattern(domain)) return Fail(Errorf("DNS ResoverRule invalid domain: %s", domain));
    out.emplace_back(domain, std::move(*ns));
  }
  return out;
}

Result<std::vector<common::nnip::Prefix>> parseFallbackIPCIDR(const std::vector<std::string>& ips) {
  std::vector<common::nnip::Prefix> out;
  for (size_t i = 0; i < ips.size(); ++i) {
    auto p = rules::common::ParsePrefix(ips[i]);
    if (!p) return Fail(Errorf("DNS FallbackIP[%d] format error: %s is not an address prefix", i, ips[i]));
    out.push_back(*toPrefix(*p));
  }
  return out;
}

Result<std::vector<component::geodata::router::DomainMatcherPtr>> parseFallbackGeoSite(
    const std::vector<std::string>& countries, const std::vector<constant::RulePtr>& rules) {
  std::vector<component::geodata::router::DomainMatcherPtr> out;
  // Returning here means that a profile without geosite categories does not need the GeoSite data
  // at all.
  if (countries.empty()) return out;
  if (auto st = component::geodata::InitGeoSite(); !st) return Fail(Errorf("can't initial GeoSite: %s", st.error()));
  log::Warnln("replace fallback-filter.geosite with nameserver-policy, it will be removed in the future");
  for (const auto& country : countries) {
    bool found = false;
    // The loop does not stop at a match, so several GEOSITE rules for one category each add their
    // matcher. Borrowing from a rule avoids loading the category again.
    for (const auto& rule : rules) {
      if (rule->RuleType() != constant::RuleType::GeoSite) continue;
      if (!common::utils::EqualFoldASCII(rule->Payload(), country)) continue;
      auto* site = dynamic_cast<const constant::RuleGeoSite*>(rule.get());
      if (!site) continue;
      found = true;
      out.push_back(site->GetDomainMatcher());
      log::Infoln("Start initial GeoSite dns fallback filter from rule `%s`", country);
    }
    if (found) continue;
    auto m = component::geodata::LoadGeoSiteMatcher(country);
    if (!m) return Fail(m.error());
    out.push_back(m->matcher);
    log::Infoln("Start initial GeoSite dns fallback filter `%s`, records: %d", country, m->count);
  }
  return out;
}

Result<DNS> parseDNS(const RawConfig& raw, const component::resolver::HostsPtr& hosts,
                     const std::vector<constant::RulePtr>& rules) {
  const RawDNS& cfg = raw.DNS;
  // Only an enabled section must name servers; the checks below hold for a disabled one too.
  if (cfg.Enable && cfg.NameServer.empty())
    return Fail(Error("if DNS configuration is turned on, NameServer cannot be empty"));

  DNS d;
  d.Enable = cfg.Enable;
  d.Listen = cfg.Listen;
  d.PreferH3 = cfg.PreferH3;
  d.IPv6 = cfg.IPv6;
  d.EnhancedMode = cfg.EnhancedMode;

  auto ns = parseNameServer(cfg.NameServer, cfg.PreferH3);
  if (!ns) return Fail(ns.error());
  d.NameServer = std::move(*ns);
  auto fallback = parseNameServer(cfg.Fallback, cfg.PreferH3);
  if (!fallback) return Fail(fallback.error());
  d.Fallback = std::move(*fallback);
  auto policy = parseNameServerPolicy(cfg.NameServerPolicy, cfg.PreferH3);
  if (!policy) return Fail(policy.error());
  d.NameServerPolicy = std::move(*policy);
  auto proxyServer = parseNameServer(cfg.ProxyServerNameserver, cfg.PreferH3);
  if (!proxyServer) return Fail(proxyServer.error());
  d.ProxyServerNameserver = std::move(*proxyServer);

  if (cfg.DefaultNameserver.empty()) return Fail(Error("default nameserver should have at least one nameserver"));
  auto def = parseNameServer(cfg.DefaultNameserver, cfg.PreferH3);
  if (!def) return Fail(def.error());
  d.DefaultNameserver = std::move(*def);
  for (const auto& server : d.DefaultNameserver) {
    if (!namesServerByIP(server)) return Fail(Error("default nameserver should be pure IP"));
  }

  // A bad range is an error only in fake-ip mode. In other modes FakeIPPrefix stays empty and
  // parseTun uses its own default.
  auto range = parsePrefix(cfg.FakeIPRange);
  if (range) d.FakeIPPrefix = *range;
  if (cfg.EnhancedMode == constant::DNSMode::FakeIP) {
    if (!range) return Fail(range.error());
    std::shared_ptr<component::fakeip::HostSet> skip;
    if (!cfg.FakeIPFilter.empty()) {
      skip = std::make_shared<component::fakeip::HostSet>();
      for (const auto& domain : cfg.FakeIPFilter) (void)skip->Insert(domain, {});
    }
    if (!cfg.Fallback.empty()) {
      if (!skip) skip = std::make_shared<component::fakeip::HostSet>();
      for (const auto& server : d.Fallback) {
        auto host = net::SplitHostPort(server.Addr);
        if (host && net::ParseIP(host->first)) continue;
        (void)skip->Insert(host ? host->first : server.Addr, {});
      }
    }
    // Runs after the last insert. skip stays null when there is neither a filter nor a fallback.
    if (skip) skip->Optimize();
    d.FakeIPOptions = component::fakeip::Options{
        .IPNet = *toPrefix(*range), .Host = skip, .Size = 1000, .Persistence = raw.Profile.StoreFakeIP};
  }

  // The filter matters only beside fallback servers. Without them its settings are neither copied
  // nor checked, so a malformed ipcidr entry passes unnoticed.
  if (!cfg.Fallback.empty()) {
    d.FallbackFilter.GeoIP = cfg.FallbackFilter.GeoIP;
    d.FallbackFilter.GeoIPCode = cfg.FallbackFilter.GeoIPCode;
    auto ipcidr = parseFallbackIPCIDR(cfg.FallbackFilter.IPCIDR);
    if (!ipcidr) return Fail(ipcidr.error());
    d.FallbackFilter.IPCIDR = std::move(*ipcidr);
    d.FallbackFilter.Domain = cfg.FallbackFilter.Domain;
    auto geosite = parseFallbackGeoSite(cfg.FallbackFilter.GeoSite, rules);
    if (!geosite) return Fail(Errorf("load GeoSite dns fallback filter error, %w", geosite.error()));
    d.FallbackFilter.GeoSite = std::move(*geosite);
  }

  if (cfg.UseHosts) d.Hosts = hosts;
  return d;
}

Status buildFakeIPPool(DNS& dns) {
  // No options means a mode without fake addresses: that is success, and FakeIPRange stays null.
  if (!dns.FakeIPOptions) return {};
  auto pool = component::fakeip::Pool::New(*dns.FakeIPOptions);
  if (!pool) return Fail(pool.error());
  dns.FakeIPRange = std::move(*pool);
  return {};
}

void parseTun(General& general, const RawTun& t, const std::optional<rules::common::Prefix>& fakeIPRange) {
  rules::common::Prefix range;
  // The length must fit the address family: size counts bytes, so 4 bytes allow 0 to 32 and 16
  // bytes allow 0 to 128.
  if (fakeIPRange && fakeIPRange->bits >= 0 && fakeIPRange->bits <= fakeIPRange->addr.size * 8) {
    range = *fakeIPRange;
  } else {
    range = *rules::common::ParsePrefix("198.18.0.1/16");
  }
  Tun& out = general.Inbound.Tun;
  // Comes first, because the lines below replace or clear some of the copied fields.
  listener::config::CopyFields(t, out, [](auto& r, auto f) { TunFields(r, f); });
  out.RedirectToTun = general.EBpf.RedirectToTun;
  // The address as written, not masked to its network.
  out.Inet4Address = {range.ip.to_string() + "/30"};
  // The host's interfaces are read only when ipv6 is on.
  if (!general.IPv6 || !verifyIP6()) out.Inet6Address.clear();
}

bool verifyIP6() {
  auto ifaces = component::iface::readInterfaces();
  // Failing to read the interfaces counts as having no IPv6.
  if (!ifaces) return false;
  for (const auto& [name, ifc] : *ifaces) {
    for (const auto& p : ifc->Addrs) {
      if (!p.addr || p.addr->is_loopback()) continue;
      // A colon in the text form marks IPv6. Link-local addresses such as fe80::1 count as well.
      if (p.addr->to_string().find(':') != std::string::npos) return true;
    }
  }
  return false;
}

}  // namespace core::config
