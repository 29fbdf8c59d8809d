// The keys of the configuration sections that the controller shows or changes (the general keys,
// TUN and TUIC), written once per field: the key the profile uses (YAML in), the key the
// controller uses (JSON out and PATCH in), and when JSON out shows the field. The records that
// hold a section (the profile's RawTun, the general Tun, the listener's Tun; the same for TUIC;
// RawConfig, General and the PATCH body for the general keys) name their members alike, so one
// table walks any of them:
//
//   TunFields(record, [&](const FieldKeys& k, auto& member) { ... });
//
// A record walks only the fields it holds: the PATCH body holds what PATCH sets, the profile
// has no sniffing flag of its own.
//
// The TUN and TUIC tables sit with the listener's records (core/listener/config/fields.hpp).
#pragma once

#include <string_view>

#include "core/listener/config/fields.hpp"

namespace core::config {

using listener::config::FieldKeys;
using listener::config::Shown;
using listener::config::TuicServerFields;
using listener::config::TunFields;

// A key only a profile holds: the controller neither shows nor sets it.
constexpr FieldKeys ProfileOnly(std::string_view key) { return FieldKeys{key, "", Shown::Never, false}; }

// The sections only a profile holds, each read under these keys over its defaults.
template <class Record, class F>
void FallbackFilterFields(Record& r, F&& f) {
  f(ProfileOnly("geoip"), r.GeoIP);
  f(ProfileOnly("geoip-code"), r.GeoIPCode);
  f(ProfileOnly("ipcidr"), r.IPCIDR);
  f(ProfileOnly("domain"), r.Domain);
  f(ProfileOnly("geosite"), r.GeoSite);
}

template <class Record, class F>
void DNSFields(Record& r, F&& f) {
  f(ProfileOnly("enable"), r.Enable);
  f(ProfileOnly("prefer-h3"), r.PreferH3);
  f(ProfileOnly("ipv6"), r.IPv6);
  f(ProfileOnly("use-hosts"), r.UseHosts);
  f(ProfileOnly("nameserver"), r.NameServer);
  f(ProfileOnly("fallback"), r.Fallback);
  f(ProfileOnly("fallback-filter"), r.FallbackFilter);
  f(ProfileOnly("listen"), r.Listen);
  f(ProfileOnly("enhanced-mode"), r.EnhancedMode);
  f(ProfileOnly("fake-ip-range"), r.FakeIPRange);
  f(ProfileOnly("fake-ip-filter"), r.FakeIPFilter);
  f(ProfileOnly("default-nameserver"), r.DefaultNameserver);
  f(ProfileOnly("nameserver-policy"), r.NameServerPolicy);
  f(ProfileOnly("proxy-server-nameserver"), r.ProxyServerNameserver);
}

// One sniffer's entry of the sniffer section's "sniff" mapping.
template <class Record, class F>
void SniffingConfigFields(Record& r, F&& f) {
  f(ProfileOnly("ports"), r.Ports);
  f(ProfileOnly("override-destination"), r.OverrideDest);
}

template <class Record, class F>
void SnifferFields(Record& r, F&& f) {
  f(ProfileOnly("enable"), r.Enable);
  f(ProfileOnly("override-destination"), r.OverrideDest);
  f(ProfileOnly("sniffing"), r.Sniffing);
  f(ProfileOnly("force-domain"), r.ForceDomain);
  f(ProfileOnly("skip-domain"), r.SkipDomain);
  f(ProfileOnly("port-whitelist"), r.Ports);
  f(ProfileOnly("force-dns-mapping"), r.ForceDnsMapping);
  f(ProfileOnly("parse-pure-ip"), r.ParsePureIp);
  f(ProfileOnly("sniff"), r.Sniff);
}

template <class Record, class F>
void EBpfFields(Record& r, F&& f) {
  f(ProfileOnly("redirect-to-tun"), r.RedirectToTun);
  f(ProfileOnly("auto-redir"), r.AutoRedir);
}

template <class Record, class F>
void IPTablesFields(Record& r, F&& f) {
  f(ProfileOnly("enable"), r.Enable);
  f(ProfileOnly("inbound-interface"), r.InboundInterface);
  f(ProfileOnly("bypass"), r.Bypass);
}

template <class Record, class F>
void ExperimentalFields(Record& r, F&& f) {
  f(ProfileOnly("fingerprints"), r.Fingerprints);
}

template <class Record, class F>
void ProfileFields(Record& r, F&& f) {
  f(ProfileOnly("store-selected"), r.StoreSelected);
  f(ProfileOnly("store-fake-ip"), r.StoreFakeIP);
}

template <class Record, class F>
void GeoXUrlFields(Record& r, F&& f) {
  f(ProfileOnly("geoip"), r.GeoIp);
  f(ProfileOnly("mmdb"), r.Mmdb);
  f(ProfileOnly("geosite"), r.GeoSite);
}

template <class Record, class F>
void TLSFields(Record& r, F&& f) {
  f(ProfileOnly("certificate"), r.Certificate);
  f(ProfileOnly("private-key"), r.PrivateKey);
  f(ProfileOnly("custom-certifactes"), r.CustomTrustCert);  // spelled so in stored profiles
}

// The part of a general record that holds the inbound keys, and the one that holds the
// controller's own settings: General nests them, RawConfig and the PATCH body keep them flat.
template <class Record>
auto& InboundPart(Record& r) {
  if constexpr (requires { r.Inbound; }) {
    return r.Inbound;
  } else {
    return r;
  }
}

template <class Record>
auto& ControllerPart(Record& r) {
  if constexpr (requires { r.Controller; }) {
    return r.Controller;
  } else {
    return r;
  }
}

// The general keys, in the order JSON out writes them (General's field order). The "tun" and
// "tuic-server" rows are sections of their own tables; "ebpf" is a section the profile holds
// and the controller never shows.
template <class Record, class F>
void GeneralFields(Record& r, F&& f) {
  auto& in = InboundPart(r);
  auto& ctl = ControllerPart(r);
  f(FieldKeys{"port", "port", Shown::Always}, in.Port);
  f(FieldKeys{"socks-port", "socks-port", Shown::Always}, in.SocksPort);
  f(FieldKeys{"redir-port", "redir-port", Shown::Always}, in.RedirPort);
  f(FieldKeys{"tproxy-port", "tproxy-port", Shown::Always}, in.TProxyPort);
  f(FieldKeys{"mixed-port", "mixed-port", Shown::Always}, in.MixedPort);
  f(FieldKeys{"tun", "tun", Shown::Always}, in.Tun);
  f(FieldKeys{"tuic-server", "tuic-server", Shown::Always}, in.TuicServer);
  // The running servers' texts hold passwords and UUIDs: PATCH sets them, JSON out never shows them.
  f(FieldKeys{"ss-config", "ss-config", Shown::Never}, in.ShadowSocksConfig);
  f(FieldKeys{"vmess-config", "vmess-config", Shown::Never}, in.VmessConfig);
  if constexpr (requires { in.Authentication; }) {
    f(FieldKeys{"authentication", "authentication", Shown::NullWhenEmpty, false}, in.Authentication);
  }
  f(FieldKeys{"allow-lan", "allow-lan", Shown::Always}, in.AllowLan);
  f(FieldKeys{"bind-address", "bind-address", Shown::Always}, in.BindAddress);
  if constexpr (requires { in.InboundTfo; }) {
    f(FieldKeys{"inbound-tfo", "inbound-tfo", Shown::Always, false}, in.InboundTfo);
  }
  if constexpr (requires { ctl.ExternalController; }) {
    f(FieldKeys{"external-controller", "", Shown::Never, false}, ctl.ExternalController);
    f(FieldKeys{"external-controller-tls", "", Shown::Never, false}, ctl.ExternalControllerTLS);
    f(FieldKeys{"external-ui", "", Shown::Never, false}, ctl.ExternalUI);
    f(FieldKeys{"secret", "", Shown::Never, false}, ctl.Secret);
  }
  f(FieldKeys{"mode", "mode", Shown::Always}, r.Mode);
  if constexpr (requires { r.UnifiedDelay; }) {
    // JSON out uses the field's own name here.
    f(FieldKeys{"unified-delay", "UnifiedDelay", Shown::Always, false}, r.UnifiedDelay);
  }
  f(FieldKeys{"log-level", "log-level", Shown::Always}, r.LogLevel);
  f(FieldKeys{"ipv6", "ipv6", Shown::Always}, r.IPv6);
  f(FieldKeys{"interface-name", "interface-name", Shown::Always}, r.Interface);
  if constexpr (requires { r.RoutingMark; }) {
    f(FieldKeys{"routing-mark", "", Shown::Never, false}, r.RoutingMark);
    f(FieldKeys{"geodata-mode", "geodata-mode", Shown::Always, false}, r.GeodataMode);
    f(FieldKeys{"geodata-loader", "geodata-loader", Shown::Always, false}, r.GeodataLoader);
  }
  f(FieldKeys{"tcp-concurrent", "tcp-concurrent", Shown::Always}, r.TCPConcurrent);
  if constexpr (requires { r.FindProcessMode; }) {
    f(FieldKeys{"find-process-mode", "find-process-mode", Shown::Always, false}, r.FindProcessMode);
  }
  if constexpr (requires { r.Sniffing; }) {
    // The tunnel's flag; a profile switches sniffing in its sniffer section.
    f(FieldKeys{"", "sniffing", Shown::Always}, r.Sniffing);
  }
  if constexpr (requires { r.EBpf; }) {
    f(FieldKeys{"ebpf", "", Shown::Never, false}, r.EBpf);
    f(FieldKeys{"global-client-fingerprint", "global-client-fingerprint", Shown::Always, false},
      r.GlobalClientFingerprint);
  }
}

}  // namespace core::config
