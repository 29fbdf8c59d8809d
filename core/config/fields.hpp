// The keys of the TUN and TUIC sections, written once per field: the key the profile uses (YAML
// in), the key the controller uses (JSON out and PATCH in), and when JSON out shows the field.
// The records that hold a section (the profile's RawTun, the general Tun, the listener's Tun;
// the same for TUIC) name their members alike, so one table walks any of them:
//
//   TunFields(record, [&](const FieldKeys& k, auto& member) { ... });
//
// The two key columns differ where stored profiles and the controller differ: a profile's TUN
// route lists are spelled with underscores ("inet4_route_address"; the hyphenated spelling is
// not read there), the controller's with hyphens; the TUN device addresses for IPv4 are never
// read from a profile's section and never set by PATCH.
#pragma once

#include <string_view>

namespace core::config {

// When JSON out writes a field: always, as null when the list is empty, or only when it is set
// (a list not empty, a number not zero, a flag on).
enum class Shown { Always, NullWhenEmpty, WhenSet };

struct FieldKeys {
  std::string_view profile;  // empty: never read from a profile
  std::string_view api;      // JSON out and PATCH
  Shown shown = Shown::WhenSet;
  bool patched = true;  // PATCH may set it
};

// In the order JSON out writes them.
template <class Record, class F>
void TunFields(Record& t, F&& f) {
  f(FieldKeys{"enable", "enable", Shown::Always}, t.Enable);
  f(FieldKeys{"device", "device", Shown::Always}, t.Device);
  f(FieldKeys{"stack", "stack", Shown::Always}, t.Stack);
  f(FieldKeys{"dns-hijack", "dns-hijack", Shown::NullWhenEmpty}, t.DNSHijack);
  f(FieldKeys{"auto-route", "auto-route", Shown::Always}, t.AutoRoute);
  f(FieldKeys{"auto-detect-interface", "auto-detect-interface", Shown::Always}, t.AutoDetectInterface);
  f(FieldKeys{"mtu", "mtu"}, t.MTU);
  if constexpr (requires { t.Inet4Address; }) {
    f(FieldKeys{"", "inet4-address", Shown::WhenSet, false}, t.Inet4Address);
  }
  f(FieldKeys{"inet6-address", "inet6-address"}, t.Inet6Address);
  f(FieldKeys{"strict-route", "strict-route"}, t.StrictRoute);
  f(FieldKeys{"inet4_route_address", "inet4-route-address"}, t.Inet4RouteAddress);
  f(FieldKeys{"inet6_route_address", "inet6-route-address"}, t.Inet6RouteAddress);
  f(FieldKeys{"include-uid", "include-uid"}, t.IncludeUID);
  f(FieldKeys{"include-uid-range", "include-uid-range"}, t.IncludeUIDRange);
  f(FieldKeys{"exclude-uid", "exclude-uid"}, t.ExcludeUID);
  f(FieldKeys{"exclude-uid-range", "exclude-uid-range"}, t.ExcludeUIDRange);
  f(FieldKeys{"include-android-user", "include-android-user"}, t.IncludeAndroidUser);
  f(FieldKeys{"include-package", "include-package"}, t.IncludePackage);
  f(FieldKeys{"exclude-package", "exclude-package"}, t.ExcludePackage);
  f(FieldKeys{"endpoint-independent-nat", "endpoint-independent-nat"}, t.EndpointIndependentNat);
  f(FieldKeys{"udp-timeout", "udp-timeout"}, t.UDPTimeout);
}

template <class Record, class F>
void TuicServerFields(Record& t, F&& f) {
  f(FieldKeys{"enable", "enable", Shown::Always}, t.Enable);
  f(FieldKeys{"listen", "listen", Shown::Always}, t.Listen);
  f(FieldKeys{"token", "token", Shown::NullWhenEmpty}, t.Token);
  f(FieldKeys{"certificate", "certificate", Shown::Always}, t.Certificate);
  f(FieldKeys{"private-key", "private-key", Shown::Always}, t.PrivateKey);
  f(FieldKeys{"congestion-controller", "congestion-controller"}, t.CongestionController);
  f(FieldKeys{"max-idle-time", "max-idle-time"}, t.MaxIdleTime);
  f(FieldKeys{"authentication-timeout", "authentication-timeout"}, t.AuthenticationTimeout);
  f(FieldKeys{"alpn", "alpn"}, t.ALPN);
  f(FieldKeys{"max-udp-relay-packet-size", "max-udp-relay-packet-size"}, t.MaxUdpRelayPacketSize);
}

}  // namespace core::config
