// The field tables of the TUN and TUIC settings, and the writer of a table's JSON form. They sit
// with the listener's records because the listener manager compares the settings by them (the
// TUN change test, the TUIC server's JSON text); the configuration reader, the controller's JSON
// and its PATCH walk the same tables (core/config/fields.hpp).
//
//   TunFields(record, [&](const FieldKeys& k, auto& member) { ... });
//   boost::json::object j = FieldsJSON(tuic, [](const auto& r, auto f) { TuicServerFields(r, f); }, false);
//
// The two key columns differ where stored profiles and the controller differ: a profile's TUN
// route lists are spelled with underscores ("inet4_route_address"; the hyphenated spelling is
// not read there), the controller's with hyphens; the TUN device addresses for IPv4 are never
// read from a profile's section and never set by PATCH.
#pragma once

#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

namespace core::listener::config {

// When JSON out writes a field: always, as null when the list is empty, only when it is set
// (a list not empty, a number not zero, a flag on), or never.
enum class Shown { Always, NullWhenEmpty, WhenSet, Never };

struct FieldKeys {
  std::string_view profile;  // empty: never read from a profile
  std::string_view api;      // JSON out and PATCH; empty: neither
  Shown shown = Shown::WhenSet;
  bool patched = true;  // PATCH may set it
  bool secret = false;  // left out of the controller's report of the running settings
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
  f(FieldKeys{"token", "token", Shown::NullWhenEmpty, true, true}, t.Token);
  f(FieldKeys{"certificate", "certificate", Shown::Always}, t.Certificate);
  f(FieldKeys{"private-key", "private-key", Shown::Always, true, true}, t.PrivateKey);
  f(FieldKeys{"congestion-controller", "congestion-controller"}, t.CongestionController);
  f(FieldKeys{"max-idle-time", "max-idle-time"}, t.MaxIdleTime);
  f(FieldKeys{"authentication-timeout", "authentication-timeout"}, t.AuthenticationTimeout);
  f(FieldKeys{"alpn", "alpn"}, t.ALPN);
  f(FieldKeys{"max-udp-relay-packet-size", "max-udp-relay-packet-size"}, t.MaxUdpRelayPacketSize);
}

namespace fields_detail {

template <class T>
struct isList : std::false_type {};
template <class T>
struct isList<std::vector<T>> : std::true_type {};

template <class T>
boost::json::value toJSON(const T& v) {
  if constexpr (isList<T>::value) {
    boost::json::array a;
    for (const auto& item : v) a.push_back(toJSON(item));
    return a;
  } else if constexpr (requires { v.String(); }) {
    return boost::json::value(v.String());
  } else {
    return boost::json::value(v);
  }
}

template <class T>
bool isSet(const T& v) {
  if constexpr (isList<T>::value || std::is_same_v<T, std::string>) {
    return !v.empty();
  } else {
    return v != T{};
  }
}

template <class T>
concept scalarOrList = isList<T>::value || requires(const T& v) {
  v.String();
} || std::is_constructible_v<boost::json::value, const T&>;

}  // namespace fields_detail

// The fields of a table under their controller keys, each as its table says. A member that is
// a section of its own is written by FieldSectionJSON(member, report), found beside its record;
// the controller's report of the running settings (report) leaves the secret fields out.
template <class Record, class Walk>
boost::json::object FieldsJSON(const Record& r, Walk walk, bool report) {
  boost::json::object o;
  walk(r, [&](const FieldKeys& k, const auto& v) {
    using T = std::decay_t<decltype(v)>;
    if ((report && k.secret) || k.shown == Shown::Never) return;
    if constexpr (requires { FieldSectionJSON(v, report); }) {
      o[k.api] = FieldSectionJSON(v, report);
    } else if constexpr (fields_detail::scalarOrList<T>) {
      switch (k.shown) {
        case Shown::Always:
          o[k.api] = fields_detail::toJSON(v);
          break;
        case Shown::NullWhenEmpty:
          if constexpr (fields_detail::isList<T>::value) {
            if (v.empty()) {
              o[k.api] = nullptr;
              break;
            }
          }
          o[k.api] = fields_detail::toJSON(v);
          break;
        case Shown::WhenSet:
          if (fields_detail::isSet(v)) o[k.api] = fields_detail::toJSON(v);
          break;
        case Shown::Never:
          break;
      }
    }
  });
  return o;
}

// Copies every field of one record of a section into another record of it, matched by their
// keys; convert(from, to) assigns one member (the default assigns alike types). A field that
// the source record does not hold keeps the target's value.
//
//   CopyFields(raw, general, [](auto& r, auto f) { TuicServerFields(r, f); });
template <class From, class To, class Walk, class Convert>
void CopyFields(const From& from, To& to, Walk walk, Convert convert) {
  walk(to, [&](const FieldKeys& k, auto& dst) {
    walk(from, [&](const FieldKeys& fk, const auto& src) {
      if (fk.profile == k.profile && fk.api == k.api) convert(src, dst);
    });
  });
}

// The default member copy: alike types are assigned. (Every pair of members is instantiated, so
// only the types decide what compiles; the keys decide what runs.)
struct AssignAlike {
  template <class S, class D>
  void operator()(const S& src, D& dst) const {
    if constexpr (std::is_same_v<S, D>) dst = src;
  }
};

template <class From, class To, class Walk>
void CopyFields(const From& from, To& to, Walk walk) {
  CopyFields(from, to, walk, AssignAlike{});
}

}  // namespace core::listener::config
