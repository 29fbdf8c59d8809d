#include "core/config/general.hpp"

#include <type_traits>

#include <boost/json/array.hpp>
#include <boost/json/value_from.hpp>

#include "core/config/fields.hpp"

namespace core::config {

namespace json = boost::json;

namespace {

template <class T>
json::value list(const std::vector<T>& items) {
  json::array a;
  for (const auto& item : items) a.emplace_back(item);
  return a;
}

// A list that is null when there is none, as the controller writes empty lists.
template <class T>
json::value listOrNull(const std::vector<T>& items) {
  if (items.empty()) return nullptr;
  return list(items);
}

template <class T>
void putOmitted(json::object& o, std::string_view key, const std::vector<T>& items) {
  if (!items.empty()) o[key] = list(items);
}

}  // namespace

General GeneralFromRaw(const RawConfig& raw) {
  General g;
  g.Inbound.Port = raw.Port;
  g.Inbound.SocksPort = raw.SocksPort;
  g.Inbound.RedirPort = raw.RedirPort;
  g.Inbound.TProxyPort = raw.TProxyPort;
  g.Inbound.MixedPort = raw.MixedPort;
  g.Inbound.ShadowSocksConfig = raw.ShadowSocksConfig;
  g.Inbound.VmessConfig = raw.VmessConfig;
  g.Inbound.AllowLan = raw.AllowLan;
  g.Inbound.BindAddress = raw.BindAddress;
  g.Inbound.InboundTfo = raw.InboundTfo;
  g.Inbound.Tun.RedirectToTun = raw.EBpf.RedirectToTun;
  g.Controller = {raw.ExternalController, raw.ExternalControllerTLS, raw.ExternalUI, raw.Secret};
  g.Mode = raw.Mode;
  g.UnifiedDelay = raw.UnifiedDelay;
  g.LogLevel = raw.LogLevel;
  g.IPv6 = raw.IPv6;
  g.Interface = raw.Interface;
  g.RoutingMark = raw.RoutingMark;
  g.GeodataMode = raw.GeodataMode;
  g.GeodataLoader = raw.GeodataLoader;
  g.TCPConcurrent = raw.TCPConcurrent;
  g.FindProcessMode = raw.FindProcessMode;
  g.EBpf = raw.EBpf;
  g.GlobalClientFingerprint = raw.GlobalClientFingerprint;
  return g;
}

TuicServer TuicServerFromRaw(const RawTuicServer& raw) {
  return TuicServer{raw.Enable,      raw.Listen,
                    raw.Token,       raw.Certificate,
                    raw.PrivateKey,  raw.CongestionController,
                    raw.MaxIdleTime, raw.AuthenticationTimeout,
                    raw.ALPN,        raw.MaxUdpRelayPacketSize};
}

namespace {

template <class T>
struct isList : std::false_type {};
template <class T>
struct isList<std::vector<T>> : std::true_type {};

template <class T>
json::value toJSON(const T& v) {
  if constexpr (isList<T>::value) {
    return list(v);
  } else if constexpr (requires { v.String(); }) {
    return json::value(v.String());
  } else {
    return json::value(v);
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

// Writes the fields of a section's table under their controller keys, each as its table says.
// The controller's report of the running settings (report) leaves the secret fields out.
template <class Record, class Walk>
json::object fieldsJSON(const Record& r, Walk walk, bool report);

json::object sectionJSON(const Tun& t, bool report) {
  return fieldsJSON(
      t, [](const Tun& r, auto f) { TunFields(r, f); }, report);
}

json::object sectionJSON(const TuicServer& t, bool report) {
  return fieldsJSON(
      t, [](const TuicServer& r, auto f) { TuicServerFields(r, f); }, report);
}

template <class T>
concept jsonable = isList<T>::value || requires(const T& v) {
  v.String();
} || std::is_constructible_v<json::value, const T&> || requires(const T& v) {
  sectionJSON(v, true);
};

template <class Record, class Walk>
json::object fieldsJSON(const Record& r, Walk walk, bool report) {
  json::object o;
  walk(r, [&](const FieldKeys& k, const auto& v) {
    using T = std::decay_t<decltype(v)>;
    if (report && k.secret) return;
    if constexpr (!jsonable<T>) {
      return;  // a record the controller never shows (the ebpf lists)
    } else if constexpr (requires { sectionJSON(v, report); }) {
      if (k.shown != Shown::Never) o[k.api] = sectionJSON(v, report);
      return;
    } else {
      switch (k.shown) {
        case Shown::Always:
          o[k.api] = toJSON(v);
          break;
        case Shown::NullWhenEmpty:
          if constexpr (isList<T>::value) {
            o[k.api] = listOrNull(v);
          } else {
            o[k.api] = toJSON(v);
          }
          break;
        case Shown::WhenSet:
          if (isSet(v)) o[k.api] = toJSON(v);
          break;
        case Shown::Never:
          break;
      }
    }
  });
  return o;
}

}  // namespace

json::object TunJSON(const Tun& t) { return sectionJSON(t, false); }

json::object TuicServerJSON(const TuicServer& t) { return sectionJSON(t, false); }

json::object GeneralJSON(const General& g) {
  return fieldsJSON(
      g, [](const General& r, auto f) { GeneralFields(r, f); }, true);
}

}  // namespace core::config
