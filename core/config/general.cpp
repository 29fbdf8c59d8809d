#include "core/config/general.hpp"

#include <boost/json/array.hpp>
#include <boost/json/value_from.hpp>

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

json::object TunJSON(const Tun& t) {
  json::object o;
  o["enable"] = t.Enable;
  o["device"] = t.Device;
  o["stack"] = t.Stack.String();
  o["dns-hijack"] = listOrNull(t.DNSHijack);
  o["auto-route"] = t.AutoRoute;
  o["auto-detect-interface"] = t.AutoDetectInterface;
  if (t.MTU != 0) o["mtu"] = t.MTU;
  putOmitted(o, "inet4-address", t.Inet4Address);
  putOmitted(o, "inet6-address", t.Inet6Address);
  if (t.StrictRoute) o["strict-route"] = true;
  putOmitted(o, "inet4-route-address", t.Inet4RouteAddress);
  putOmitted(o, "inet6-route-address", t.Inet6RouteAddress);
  putOmitted(o, "include-uid", t.IncludeUID);
  putOmitted(o, "include-uid-range", t.IncludeUIDRange);
  putOmitted(o, "exclude-uid", t.ExcludeUID);
  putOmitted(o, "exclude-uid-range", t.ExcludeUIDRange);
  putOmitted(o, "include-android-user", t.IncludeAndroidUser);
  putOmitted(o, "include-package", t.IncludePackage);
  putOmitted(o, "exclude-package", t.ExcludePackage);
  if (t.EndpointIndependentNat) o["endpoint-independent-nat"] = true;
  if (t.UDPTimeout != 0) o["udp-timeout"] = t.UDPTimeout;
  return o;
}

json::object TuicServerJSON(const TuicServer& t) {
  json::object o;
  o["enable"] = t.Enable;
  o["listen"] = t.Listen;
  o["token"] = listOrNull(t.Token);
  o["certificate"] = t.Certificate;
  o["private-key"] = t.PrivateKey;
  if (!t.CongestionController.empty()) o["congestion-controller"] = t.CongestionController;
  if (t.MaxIdleTime != 0) o["max-idle-time"] = t.MaxIdleTime;
  if (t.AuthenticationTimeout != 0) o["authentication-timeout"] = t.AuthenticationTimeout;
  putOmitted(o, "alpn", t.ALPN);
  if (t.MaxUdpRelayPacketSize != 0) o["max-udp-relay-packet-size"] = t.MaxUdpRelayPacketSize;
  return o;
}

json::object GeneralJSON(const General& g) {
  json::object o;
  o["port"] = g.Inbound.Port;
  o["socks-port"] = g.Inbound.SocksPort;
  o["redir-port"] = g.Inbound.RedirPort;
  o["tproxy-port"] = g.Inbound.TProxyPort;
  o["mixed-port"] = g.Inbound.MixedPort;
  o["tun"] = TunJSON(g.Inbound.Tun);
  // The TUIC tokens and key are secrets: the controller never shows them.
  // (Copied key by key: erasing from a JSON object would reorder it.)
  json::object tuic;
  for (const auto& entry : TuicServerJSON(g.Inbound.TuicServer)) {
    if (entry.key() != "token" && entry.key() != "private-key") tuic.emplace(entry.key(), entry.value());
  }
  o["tuic-server"] = std::move(tuic);
  o["authentication"] = listOrNull(g.Inbound.Authentication);
  o["allow-lan"] = g.Inbound.AllowLan;
  o["bind-address"] = g.Inbound.BindAddress;
  o["inbound-tfo"] = g.Inbound.InboundTfo;
  o["mode"] = g.Mode.String();
  o["UnifiedDelay"] = g.UnifiedDelay;
  o["log-level"] = g.LogLevel.String();
  o["ipv6"] = g.IPv6;
  o["interface-name"] = g.Interface;
  o["geodata-mode"] = g.GeodataMode;
  o["geodata-loader"] = g.GeodataLoader;
  o["tcp-concurrent"] = g.TCPConcurrent;
  o["find-process-mode"] = g.FindProcessMode;
  o["sniffing"] = g.Sniffing;
  o["global-client-fingerprint"] = g.GlobalClientFingerprint;
  return o;
}

}  // namespace core::config
