// The option records of the named inbound listeners (the profile's `listeners` entries), as
// the option decoder fills them (tag "inbound"), and their configurations: what the manager
// compares to decide whether a running listener can stay.
//
//   SocksOption o;  o.UDP = true;                  // the defaults, then the entry's keys
//   decoder.Decode(entry, &o);
//   auto cfg = NewConfig("socks", o);             // Equal: same type and the same JSON form
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <boost/json/object.hpp>

#include "core/adapter/inbound/inbound.hpp"
#include "core/common/structure/structure.hpp"
#include "core/constant/listener.hpp"

namespace core::listener::inbound {

// The keys every named listener takes; all optional.
struct BaseOption {
  std::string NameStr;
  std::string Listen;  // an IP literal; empty: 127.0.0.1, or 0.0.0.0 with allow-lan
  int Port = 0;
  std::string SpecialRules;
  std::string SpecialProxy;

  // WithInName, WithSpecialRules and WithSpecialProxy of these values, in that order.
  adapter::inbound::Additions Additions() const;
};
STRUCTURE_FIELDS(BaseOption, STRUCTURE_NAMED_FIELD(BaseOption, "name,omitempty", NameStr),
                 STRUCTURE_NAMED_FIELD(BaseOption, "listen,omitempty", Listen),
                 STRUCTURE_NAMED_FIELD(BaseOption, "port,omitempty", Port),
                 STRUCTURE_NAMED_FIELD(BaseOption, "rule,omitempty", SpecialRules),
                 STRUCTURE_NAMED_FIELD(BaseOption, "proxy,omitempty", SpecialProxy));

struct HTTPOption {
  BaseOption Base;
};
STRUCTURE_FIELDS(HTTPOption, Embed(&HTTPOption::Base));

struct RedirOption {
  BaseOption Base;
};
STRUCTURE_FIELDS(RedirOption, Embed(&RedirOption::Base));

struct MixedOption {
  BaseOption Base;
  bool UDP = true;
};
STRUCTURE_FIELDS(MixedOption, Embed(&MixedOption::Base), STRUCTURE_NAMED_FIELD(MixedOption, "udp,omitempty", UDP));

struct SocksOption {
  BaseOption Base;
  bool UDP = true;
};
STRUCTURE_FIELDS(SocksOption, Embed(&SocksOption::Base), STRUCTURE_NAMED_FIELD(SocksOption, "udp,omitempty", UDP));

struct TProxyOption {
  BaseOption Base;
  bool UDP = true;
};
STRUCTURE_FIELDS(TProxyOption, Embed(&TProxyOption::Base), STRUCTURE_NAMED_FIELD(TProxyOption, "udp,omitempty", UDP));

struct ShadowSocksOption {
  BaseOption Base;
  std::string Password;
  std::string Cipher;
};
STRUCTURE_FIELDS(ShadowSocksOption, Embed(&ShadowSocksOption::Base),
                 STRUCTURE_NAMED_FIELD(ShadowSocksOption, "password", Password),
                 STRUCTURE_NAMED_FIELD(ShadowSocksOption, "cipher", Cipher));

struct VmessUserOption {
  std::string Username;
  std::string UUID;
  int AlterID = 0;
};
STRUCTURE_FIELDS(VmessUserOption, STRUCTURE_NAMED_FIELD(VmessUserOption, "username,omitempty", Username),
                 STRUCTURE_NAMED_FIELD(VmessUserOption, "uuid,omitempty", UUID),
                 STRUCTURE_NAMED_FIELD(VmessUserOption, "alterId,omitempty", AlterID));

struct VmessOption {
  BaseOption Base;
  std::vector<VmessUserOption> Users;
};
STRUCTURE_FIELDS(VmessOption, Embed(&VmessOption::Base), STRUCTURE_NAMED_FIELD(VmessOption, "users", Users));

struct TuicOption {
  BaseOption Base;
  std::vector<std::string> Token;
  std::string Certificate;
  std::string PrivateKey;
  std::string CongestionController = "bbr";
  int64_t MaxIdleTime = 15000;
  int64_t AuthenticationTimeout = 1000;
  std::vector<std::string> ALPN = {"h3"};
  int64_t MaxUdpRelayPacketSize = 1500;
};
STRUCTURE_FIELDS(TuicOption, Embed(&TuicOption::Base), STRUCTURE_NAMED_FIELD(TuicOption, "token", Token),
                 STRUCTURE_NAMED_FIELD(TuicOption, "certificate", Certificate),
                 STRUCTURE_NAMED_FIELD(TuicOption, "private-key", PrivateKey),
                 STRUCTURE_NAMED_FIELD(TuicOption, "congestion-controller,omitempty", CongestionController),
                 STRUCTURE_NAMED_FIELD(TuicOption, "max-idle-time,omitempty", MaxIdleTime),
                 STRUCTURE_NAMED_FIELD(TuicOption, "authentication-timeout,omitempty", AuthenticationTimeout),
                 STRUCTURE_NAMED_FIELD(TuicOption, "alpn,omitempty", ALPN),
                 STRUCTURE_NAMED_FIELD(TuicOption, "max-udp-relay-packet-size,omitempty", MaxUdpRelayPacketSize));

struct TunOption {
  BaseOption Base;
  std::string Device;
  std::string Stack = "gVisor";
  std::vector<std::string> DNSHijack = {"0.0.0.0:53"};
  bool AutoRoute = false;
  bool AutoDetectInterface = false;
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
STRUCTURE_FIELDS(TunOption, Embed(&TunOption::Base), STRUCTURE_NAMED_FIELD(TunOption, "device,omitempty", Device),
                 STRUCTURE_NAMED_FIELD(TunOption, "stack,omitempty", Stack),
                 STRUCTURE_NAMED_FIELD(TunOption, "dns-hijack,omitempty", DNSHijack),
                 STRUCTURE_NAMED_FIELD(TunOption, "auto-route,omitempty", AutoRoute),
                 STRUCTURE_NAMED_FIELD(TunOption, "auto-detect-interface,omitempty", AutoDetectInterface),
                 STRUCTURE_NAMED_FIELD(TunOption, "mtu,omitempty", MTU),
                 STRUCTURE_NAMED_FIELD(TunOption, "inet4_address,omitempty", Inet4Address),
                 STRUCTURE_NAMED_FIELD(TunOption, "inet6_address,omitempty", Inet6Address),
                 STRUCTURE_NAMED_FIELD(TunOption, "strict_route,omitempty", StrictRoute),
                 STRUCTURE_NAMED_FIELD(TunOption, "inet4_route_address,omitempty", Inet4RouteAddress),
                 STRUCTURE_NAMED_FIELD(TunOption, "inet6_route_address,omitempty", Inet6RouteAddress),
                 STRUCTURE_NAMED_FIELD(TunOption, "include_uid,omitempty", IncludeUID),
                 STRUCTURE_NAMED_FIELD(TunOption, "include_uid_range,omitempty", IncludeUIDRange),
                 STRUCTURE_NAMED_FIELD(TunOption, "exclude_uid,omitempty", ExcludeUID),
                 STRUCTURE_NAMED_FIELD(TunOption, "exclude_uid_range,omitempty", ExcludeUIDRange),
                 STRUCTURE_NAMED_FIELD(TunOption, "include_android_user,omitempty", IncludeAndroidUser),
                 STRUCTURE_NAMED_FIELD(TunOption, "include_package,omitempty", IncludePackage),
                 STRUCTURE_NAMED_FIELD(TunOption, "exclude_package,omitempty", ExcludePackage),
                 STRUCTURE_NAMED_FIELD(TunOption, "endpoint_independent_nat,omitempty", EndpointIndependentNat),
                 STRUCTURE_NAMED_FIELD(TunOption, "udp_timeout,omitempty", UDPTimeout));

struct TunnelOption {
  BaseOption Base;
  std::vector<std::string> Network;
  std::string Target;
};
STRUCTURE_FIELDS(TunnelOption, Embed(&TunnelOption::Base), STRUCTURE_NAMED_FIELD(TunnelOption, "network", Network),
                 STRUCTURE_NAMED_FIELD(TunnelOption, "target", Target));

// The JSON form of each record: the base keys first, then the type's own, in the order of its
// field table, each under its member's name; an empty list is null.
boost::json::object ToJSON(const HTTPOption& o);
boost::json::object ToJSON(const RedirOption& o);
boost::json::object ToJSON(const MixedOption& o);
boost::json::object ToJSON(const SocksOption& o);
boost::json::object ToJSON(const TProxyOption& o);
boost::json::object ToJSON(const ShadowSocksOption& o);
boost::json::object ToJSON(const VmessOption& o);
boost::json::object ToJSON(const TuicOption& o);
boost::json::object ToJSON(const TunOption& o);
boost::json::object ToJSON(const TunnelOption& o);

// A listener's configuration: its type and option record. Two are equal when they have the
// same type and byte-equal JSON forms, so a changed `type` restarts the listener.
class Config final : public constant::InboundConfig {
 public:
  Config(std::string type, std::string name, std::string json)
      : type_(std::move(type)), name_(std::move(name)), json_(std::move(json)) {}
  bool Equal(const constant::InboundConfig& other) const override;
  std::string Name() const override { return name_; }
  const std::string& Type() const { return type_; }
  // The JSON form; it can hold secrets (passwords, UUIDs), so it never leaves the core.
  const std::string& JSON() const { return json_; }

 private:
  std::string type_, name_, json_;
};

std::shared_ptr<const Config> NewConfig(std::string type, std::string name, const boost::json::object& json);

template <class O>
std::shared_ptr<const Config> NewConfig(std::string type, const O& option) {
  return NewConfig(std::move(type), option.Base.NameStr, ToJSON(option));
}

}  // namespace core::listener::inbound
