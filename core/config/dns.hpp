// The DNS and TUN sections of the profile: upstream server texts into NameServer records, the
// nameserver policy, the fallback filter, the fake-address pool, and the TUN addresses.
//
//   auto ns = parseNameServer({"8.8.8.8", "tls://1.1.1.1#proxy"}, false);   // udp 8.8.8.8:53, ...
//   auto dns = parseDNS(raw, hosts, rules);      // Result<DNS>; nothing process-wide is written
//   parseTun(general, raw.Tun, dns->FakeIPPrefix);
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/common/errors/errors.hpp"
#include "core/component/fakeip/pool.hpp"
#include "core/component/resolver/resolver.hpp"
#include "core/config/general.hpp"
#include "core/config/raw.hpp"
#include "core/constant/rule.hpp"
#include "core/dns/resolver.hpp"
#include "core/rules/common/ipcidr.hpp"

namespace core::config {

struct DNS {
  bool Enable = false;
  bool PreferH3 = false;
  bool IPv6 = false;
  std::vector<dns::NameServer> NameServer;
  std::vector<dns::NameServer> Fallback;
  dns::FallbackFilter FallbackFilter;
  std::string Listen;
  constant::DNSMode EnhancedMode = constant::DNSMode::Mapping;
  std::vector<dns::NameServer> DefaultNameserver;
  component::fakeip::PoolPtr FakeIPRange;  // the pool, only in fake-ip mode
  component::resolver::HostsPtr Hosts;     // only with use-hosts
  std::vector<std::pair<std::string, std::vector<dns::NameServer>>> NameServerPolicy;
  std::vector<dns::NameServer> ProxyServerNameserver;
  // The fake-ip-range as parsed, whatever the mode (none when it does not parse): the tunnel
  // takes it when the configuration is applied.
  std::optional<rules::common::Prefix> FakeIPPrefix;
  // What the pool is made from (fake-ip mode only); buildFakeIPPool makes it.
  std::optional<component::fakeip::Options> FakeIPOptions;
};

// Server texts to upstream records, in order. "DNS NameServer[%d] format error: %s" for text
// that is no URL or whose address does not split; "DNS NameServer[%d] unsupport scheme: %s".
Result<std::vector<dns::NameServer>> parseNameServer(const std::vector<std::string>& servers, bool preferH3);

// Each policy entry: its servers, and a key that must be a domain pattern
// ("DNS ResoverRule invalid domain: %s").
Result<std::vector<std::pair<std::string, std::vector<dns::NameServer>>>> parseNameServerPolicy(
    const std::vector<std::pair<std::string, std::vector<std::string>>>& policy, bool preferH3);

// Every entry must be an address prefix; the first that is not fails the parse, named.
Result<std::vector<common::nnip::Prefix>> parseFallbackIPCIDR(const std::vector<std::string>& ips);

// The domain matchers of the GeoSite categories: a GEOSITE rule of the list with that payload
// lends its own matcher, otherwise the category is loaded from GeoSite.dat.
Result<std::vector<component::geodata::router::DomainMatcherPtr>> parseFallbackGeoSite(
    const std::vector<std::string>& countries, const std::vector<constant::RulePtr>& rules);

// The whole section, checked also when it is off.
Result<DNS> parseDNS(const RawConfig& raw, const component::resolver::HostsPtr& hosts,
                     const std::vector<constant::RulePtr>& rules);

// Makes the fake-address pool of the section. The last step of a parse: a pool over the cache
// file takes over from the running one, which must not happen for a document that fails.
Status buildFakeIPPool(DNS& dns);

// Fills the TUN record: the IPv4 address from the fake-address range (198.18.0.1/16 when there is
// none) with length 30, the IPv6 addresses only with ipv6 on and an IPv6 address on the host.
void parseTun(General& general, const RawTun& raw, const std::optional<rules::common::Prefix>& fakeIPRange);

// The host has an IPv6 address that is no loopback address.
bool verifyIP6();

}  // namespace core::config
