// The settings of the inbound servers that are not port listeners: the TUN inbound, the TUIC
// and VMess servers, and the address prefixes the TUN setting lists. Their JSON texts decide
// whether a running server can stay; the texts with secrets in them stay inside the core.
//
//   auto p = ParseListenPrefix("198.18.0.1/16");        // Result<ListenPrefix>, p->String() keeps the host bits
//   if (running.String() != wanted.String()) restart();
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

#include "core/common/errors/errors.hpp"
#include "core/common/nnip/nnip.hpp"
#include "core/constant/tun.hpp"

namespace core::listener::config {

// An IP address with a prefix length, written as text ("198.18.0.1/16", host bits kept).
struct ListenPrefix {
  common::nnip::Prefix prefix;

  // The address is set and the length within its width (32 or 128).
  bool IsValid() const;
  // "address/length"; empty for an invalid prefix.
  std::string String() const;
  // The prefix itself, for the TUN inbound.
  common::nnip::Prefix Build() const { return prefix; }
  // The text form as a JSON string; null when invalid.
  boost::json::value MarshalJSON() const;
  friend bool operator==(const ListenPrefix& a, const ListenPrefix& b) {
    return a.prefix.addr == b.prefix.addr && a.prefix.bits == b.prefix.bits;
  }
};

// "address/length": no zone, the length a decimal number within the address's width.
Result<ListenPrefix> ParseListenPrefix(std::string_view text);
// Reads a JSON string as a prefix; anything else fails.
Result<ListenPrefix> ListenPrefixFromJSON(const boost::json::value& v);
// Each text parsed in order; the first failure is returned.
Result<std::vector<ListenPrefix>> StringSliceToListenPrefixSlice(const std::vector<std::string>& texts);

// The TUN setting; the empty record means TUN off.
struct Tun {
  bool Enable = false;
  std::string Device;
  constant::TUNStack Stack = constant::TUNStack::Gvisor;
  std::vector<std::string> DNSHijack;
  bool AutoRoute = false;
  bool AutoDetectInterface = false;
  std::vector<std::string> RedirectToTun;  // from the ebpf section; never compared
  uint32_t MTU = 0;
  std::vector<ListenPrefix> Inet4Address;
  std::vector<ListenPrefix> Inet6Address;
  bool StrictRoute = false;
  std::vector<ListenPrefix> Inet4RouteAddress;
  std::vector<ListenPrefix> Inet6RouteAddress;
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

// Whether two TUN settings would run a different inbound: the flags and scalars, then every
// list compared irrespective of order. RedirectToTun is not compared.
bool TunChanged(const Tun& running, const Tun& wanted);

struct TuicServer {
  bool Enable = false;
  std::string Listen;
  std::vector<std::string> Token;
  std::string Certificate;
  std::string PrivateKey;
  std::string CongestionController;
  int64_t MaxIdleTime = 0;            // milliseconds
  int64_t AuthenticationTimeout = 0;  // milliseconds
  std::vector<std::string> ALPN;
  int64_t MaxUdpRelayPacketSize = 0;

  // {"enable":…,"listen":…,"token":…,"certificate":…,"private-key":…} and the set optional keys.
  std::string String() const;
};

struct VmessUser {
  std::string Username;
  std::string UUID;
  int AlterID = 0;
};

struct VmessServer {
  bool Enable = false;
  std::string Listen;  // addresses separated by ","
  std::vector<VmessUser> Users;

  // {"Enable":…,"Listen":…,"Users":[{"Username":…,"UUID":…,"AlterID":…}]}
  std::string String() const;
};

}  // namespace core::listener::config
