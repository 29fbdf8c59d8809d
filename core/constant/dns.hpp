// How a connection's destination name was obtained (also the DNS enhancer's mode), and an
// outbound adapter's address-family preference.
//
//   DNSMode m;  if (auto st = m.UnmarshalYAML(node); !st) return st;   // "invalid mode"
//   DNSPrefer p = NewDNSPrefer(opts.ipVersion);                        // never fails
#pragma once

#include <optional>
#include <string_view>

#include "core/common/utils/enumeration.hpp"

namespace core::constant {

struct DNSModeSpec {
  enum Value : int { Normal = 0, FakeIP = 1, Mapping = 2, Hosts = 3 };
  static std::string_view Text(int v);
  friend std::string_view EnumText(Value v) { return Text(v); }
  static constexpr bool kJSON = true;
  static std::optional<Value> Lookup(std::string_view text);
  static constexpr std::string_view kInvalid = "invalid mode";
  static constexpr bool kYAMLDecodeErrors = true;
};
// "normal", "fake-ip", "redir-host", "hosts"; anything else prints "unknown".
using DNSMode = common::utils::Enumeration<DNSModeSpec>;

// The readable names: "hosts" (DNSMode::Hosts) is set by code and never read from text.
inline constexpr common::utils::NameTable<DNSMode, 3> dnsModeNames{{{
    {"normal", DNSMode::Normal},
    {"fake-ip", DNSMode::FakeIP},
    {"redir-host", DNSMode::Mapping},
}}};

struct DNSPreferSpec {
  enum Value : int { DualStack = 0, IPv4Only = 1, IPv6Only = 2, IPv4Prefer = 3, IPv6Prefer = 4 };
  static std::string_view Text(int v);
  friend std::string_view EnumText(Value v) { return Text(v); }
};
// "dual", "ipv4", "ipv6", "ipv4-prefer", "ipv6-prefer"; anything else prints "dual".
using DNSPrefer = common::utils::Enumeration<DNSPreferSpec>;

inline constexpr common::utils::NameTable<DNSPrefer, 5> dnsPreferNames{{{
    {"dual", DNSPrefer::DualStack},
    {"ipv4", DNSPrefer::IPv4Only},
    {"ipv6", DNSPrefer::IPv6Only},
    {"ipv4-prefer", DNSPrefer::IPv4Prefer},
    {"ipv6-prefer", DNSPrefer::IPv6Prefer},
}}};

// The preference named by an `ip-version` text, matched exactly; any other text is dual stack.
DNSPrefer NewDNSPrefer(std::string_view text);

}  // namespace core::constant
