// The profile document as written: every key the core reads, with its default. The keys of
// each section are in its field table (fields.hpp); the defaults are the records' own.
//
//   auto raw = config::UnmarshalRawConfig(bytes);   // Result<RawConfig>; "" gives the defaults
//   if (raw && raw->Mode == tunnel::TunnelMode::Rule) ...
//
// Keys match exactly; keys the records do not name are ignored. A present key replaces its
// default, a nested mapping is read over its already filled record, a present list replaces the
// default list, and a null value keeps the default (lists and mappings become empty).
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/common/errors/errors.hpp"
#include "core/common/value/value.hpp"
#include "core/constant/dns.hpp"
#include "core/constant/tun.hpp"
#include "core/listener/config/tunnel.hpp"
#include "core/log/level.hpp"
#include "core/tunnel/mode.hpp"

namespace core::config {

namespace value = common::value;

struct RawFallbackFilter {
  bool GeoIP = true;
  std::string GeoIPCode = "CN";
  std::vector<std::string> IPCIDR;
  std::vector<std::string> Domain;
  std::vector<std::string> GeoSite;
  friend bool operator==(const RawFallbackFilter&, const RawFallbackFilter&) = default;
};

struct RawDNS {
  bool Enable = false;
  bool PreferH3 = false;
  bool IPv6 = false;
  bool UseHosts = true;
  std::vector<std::string> NameServer = {"https://doh.pub/dns-query", "tls://223.5.5.5:853"};
  std::vector<std::string> Fallback;
  RawFallbackFilter FallbackFilter;
  std::string Listen;
  constant::DNSMode EnhancedMode = constant::DNSMode::Mapping;
  std::string FakeIPRange = "198.18.0.1/16";
  // The names the operating system's connectivity check resolves must get real addresses.
  std::vector<std::string> FakeIPFilter = {"dns.msftncsi.com", "dns.msftconnecttest.com", "www.msftconnecttest.com"};
  std::vector<std::string> DefaultNameserver = {"114.114.114.114", "223.5.5.5", "8.8.8.8", "1.0.0.1"};
  // Domain pattern to its upstreams; a single text is read as a list of one.
  std::vector<std::pair<std::string, std::vector<std::string>>> NameServerPolicy;
  std::vector<std::string> ProxyServerNameserver;
};

struct RawTun {
  bool Enable = false;
  std::string Device;
  constant::TUNStack Stack = constant::TUNStack::Gvisor;
  std::vector<std::string> DNSHijack = {"0.0.0.0:53"};
  bool AutoRoute = true;
  bool AutoDetectInterface = true;
  uint32_t MTU = 0;
  std::vector<std::string> Inet6Address = {"fdfe:dcba:9876::1/126"};
  bool StrictRoute = false;
  std::vector<std::string> Inet4RouteAddress;
  std::vector<std::string> Inet6RouteAddress;
  std::vector<uint32_t> IncludeUID;
  std::vector<std::string> IncludeUIDRange;
  std::vector<uint32_t> ExcludeUID;
  std::vector<std::string> ExcludeUIDRange;
  std::vector<int64_t> IncludeAndroidUser;
  std::vector<std::string> IncludePackage;
  std::vector<std::string> ExcludePackage;
  bool EndpointIndependentNat = false;
  int64_t UDPTimeout = 0;  // seconds
};

struct RawTuicServer {
  bool Enable = false;
  std::string Listen;
  std::vector<std::string> Token;
  std::string Certificate;
  std::string PrivateKey;
  std::string CongestionController;
  int64_t MaxIdleTime = 15000;           // milliseconds
  int64_t AuthenticationTimeout = 1000;  // milliseconds
  std::vector<std::string> ALPN = {"h3"};
  int64_t MaxUdpRelayPacketSize = 1500;
};

struct RawSniffingConfig {
  std::vector<std::string> Ports;
  std::optional<bool> OverrideDest;  // absent: the section's override-destination
  friend bool operator==(const RawSniffingConfig&, const RawSniffingConfig&) = default;
};

struct RawSniffer {
  bool Enable = false;
  bool OverrideDest = true;
  std::vector<std::string> Sniffing;
  std::vector<std::string> ForceDomain;
  std::vector<std::string> SkipDomain;
  std::vector<std::string> Ports;  // port-whitelist
  bool ForceDnsMapping = true;
  bool ParsePureIp = true;
  std::vector<std::pair<std::string, RawSniffingConfig>> Sniff;
};

struct RawGeoXUrl {
  std::string GeoIp = "https://fastly.jsdelivr.net/gh/Loyalsoldier/v2ray-rules-dat@release/geoip.dat";
  std::string Mmdb = "https://fastly.jsdelivr.net/gh/Loyalsoldier/geoip@release/Country.mmdb";
  std::string GeoSite = "https://fastly.jsdelivr.net/gh/Loyalsoldier/v2ray-rules-dat@release/geosite.dat";
};

struct EBpf {
  std::vector<std::string> RedirectToTun;
  std::vector<std::string> AutoRedir;
  friend bool operator==(const EBpf&, const EBpf&) = default;
};

struct IPTables {
  bool Enable = false;
  std::string InboundInterface = "lo";
  std::vector<std::string> Bypass;
};

struct Experimental {
  std::vector<std::string> Fingerprints;
};

struct Profile {
  bool StoreSelected = true;
  bool StoreFakeIP = false;
};

struct TLS {
  std::string Certificate;
  std::string PrivateKey;
  std::vector<std::string> CustomTrustCert;  // "custom-certifactes"
};

struct RawConfig {
  int64_t Port = 0;
  int64_t SocksPort = 0;
  int64_t RedirPort = 0;
  int64_t TProxyPort = 0;
  int64_t MixedPort = 0;
  std::string ShadowSocksConfig;
  std::string VmessConfig;
  bool InboundTfo = false;
  std::vector<std::string> Authentication;
  bool AllowLan = false;
  std::string BindAddress = "*";
  tunnel::TunnelMode Mode = tunnel::TunnelMode::Rule;
  bool UnifiedDelay = false;
  log::LogLevel LogLevel = log::LogLevel::Info;
  bool IPv6 = true;
  std::string ExternalController;
  std::string ExternalControllerTLS;
  std::string ExternalUI;
  std::string Secret;
  std::string Interface;
  int64_t RoutingMark = 0;
  std::vector<listener::config::Tunnel> Tunnels;
  bool GeodataMode = false;
  std::string GeodataLoader = "memconservative";
  bool TCPConcurrent = false;
  std::string FindProcessMode = "strict";
  std::string GlobalClientFingerprint;

  RawSniffer Sniffer;
  std::vector<std::pair<std::string, value::Mapping>> ProxyProvider;
  std::vector<std::pair<std::string, value::Mapping>> RuleProvider;
  std::vector<std::pair<std::string, std::string>> Hosts;
  RawDNS DNS;
  RawTun Tun;
  RawTuicServer TuicServer;
  config::EBpf EBpf;
  config::IPTables IPTables;
  config::Experimental Experimental;
  config::Profile Profile;
  RawGeoXUrl GeoXUrl;
  std::vector<value::Mapping> Proxy;
  std::vector<value::Mapping> ProxyGroup;
  std::vector<std::string> Rule;
  std::vector<std::pair<std::string, std::vector<std::string>>> SubRules;
  config::TLS TLS;
  std::vector<value::Mapping> Listeners;
};

// A RawConfig with every default of the document model (the records' own, and the geodata
// mode the process runs in).
RawConfig DefaultRawConfig();

// The defaults with the document decoded over them, or the reader's error (nothing is used).
Result<RawConfig> UnmarshalRawConfig(std::string_view document);

}  // namespace core::config
