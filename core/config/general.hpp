// The general section of a parsed configuration, and its JSON form for the controller.
//
//   General g = GeneralFromRaw(raw);
//   boost::json::object j = GeneralJSON(g);   // "port", "mode", "UnifiedDelay", ...
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <boost/json/object.hpp>

#include "core/config/raw.hpp"

namespace core::config {

// The TUN setting. Prefixes are kept as their text form ("198.18.0.1/16").
struct Tun {
  bool Enable = false;
  std::string Device;
  constant::TUNStack Stack = constant::TUNStack::Gvisor;
  std::vector<std::string> DNSHijack;
  bool AutoRoute = false;
  bool AutoDetectInterface = false;
  std::vector<std::string> RedirectToTun;  // from the ebpf section, never a key of its own
  uint32_t MTU = 0;
  std::vector<std::string> Inet4Address;
  std::vector<std::string> Inet6Address;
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
  int64_t UDPTimeout = 0;
};

struct TuicServer {
  bool Enable = false;
  std::string Listen;
  std::vector<std::string> Token;
  std::string Certificate;
  std::string PrivateKey;
  std::string CongestionController;
  int64_t MaxIdleTime = 0;
  int64_t AuthenticationTimeout = 0;
  std::vector<std::string> ALPN;
  int64_t MaxUdpRelayPacketSize = 0;
};

struct Inbound {
  int64_t Port = 0;
  int64_t SocksPort = 0;
  int64_t RedirPort = 0;
  int64_t TProxyPort = 0;
  int64_t MixedPort = 0;
  config::Tun Tun;
  config::TuicServer TuicServer;
  std::string ShadowSocksConfig;
  std::string VmessConfig;
  std::vector<std::string> Authentication;
  bool AllowLan = false;
  std::string BindAddress;
  bool InboundTfo = false;
};

struct Controller {
  std::string ExternalController;
  std::string ExternalControllerTLS;
  std::string ExternalUI;
  std::string Secret;
};

struct General {
  config::Inbound Inbound;
  config::Controller Controller;
  tunnel::TunnelMode Mode = tunnel::TunnelMode::Rule;
  bool UnifiedDelay = false;
  log::LogLevel LogLevel = log::LogLevel::Info;
  bool IPv6 = false;
  std::string Interface;
  int64_t RoutingMark = 0;
  bool GeodataMode = false;
  std::string GeodataLoader;
  bool TCPConcurrent = false;
  std::string FindProcessMode;
  bool Sniffing = false;
  config::EBpf EBpf;
  std::string GlobalClientFingerprint;
};

// The general values of the document as written; Tun, TuicServer, Authentication and
// Sniffing are left empty (their own sections fill them).
General GeneralFromRaw(const RawConfig& raw);

// The TUIC server record copied one to one from the document.
TuicServer TuicServerFromRaw(const RawTuicServer& raw);

// The controller's JSON of the TUN and TUIC records (zero-valued optional keys left out).
boost::json::object TunJSON(const Tun& t);
boost::json::object TuicServerJSON(const TuicServer& t);

// The controller's JSON of General: the inbound keys at the top level; the controller
// settings, the routing mark, the ebpf lists and the legacy server texts never appear.
boost::json::object GeneralJSON(const General& g);

}  // namespace core::config
