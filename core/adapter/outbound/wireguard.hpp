// The WireGuard adapter: its options are read and checked, but the platform offers no
// user-space network stack for the device, so construction always fails and a profile that
// lists a WireGuard proxy is rejected with the reason.
//
//   auto wg = NewWireGuard(option);   // "create WireGuard device: ..." for a valid entry
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/adapter/outbound/base.hpp"
#include "core/adapter/outbound/basic_option.hpp"
#include "core/common/errors/errors.hpp"

namespace core::adapter::outbound {

// The option record of a "wireguard" proxy entry (tag "proxy").
struct WireGuardOption {
  BasicOption Basic;
  std::string Name;
  std::string Server;
  uint16_t Port = 0;
  std::string Ip;                 // local IPv4 address, with or without a prefix length
  std::string Ipv6;               // local IPv6 address, with or without a prefix length
  std::string PrivateKey;         // standard base64
  std::string PublicKey;          // the peer's, standard base64
  std::string PreSharedKey;       // standard base64
  std::vector<uint8_t> Reserved;  // three bytes, or none
  int32_t Workers = 0;
  int32_t MTU = 0;
  bool UDP = false;
  int32_t PersistentKeepalive = 0;
};
STRUCTURE_FIELDS(WireGuardOption, Embed(&WireGuardOption::Basic), Field("name", &WireGuardOption::Name),
                 Field("server", &WireGuardOption::Server), Field("port", &WireGuardOption::Port),
                 Field("ip,omitempty", &WireGuardOption::Ip), Field("ipv6,omitempty", &WireGuardOption::Ipv6),
                 Field("private-key", &WireGuardOption::PrivateKey), Field("public-key", &WireGuardOption::PublicKey),
                 Field("pre-shared-key,omitempty", &WireGuardOption::PreSharedKey),
                 Field("reserved,omitempty", &WireGuardOption::Reserved),
                 Field("workers,omitempty", &WireGuardOption::Workers), Field("mtu,omitempty", &WireGuardOption::MTU),
                 Field("udp,omitempty", &WireGuardOption::UDP),
                 Field("persistent-keepalive,omitempty", &WireGuardOption::PersistentKeepalive));

class WireGuard final : public Base {
 public:
  using Base::Base;
};

// Checks the options in order (reserved bytes, local addresses, keys) and then fails: the
// device cannot be created here.
Result<std::shared_ptr<WireGuard>> NewWireGuard(const WireGuardOption& option);

}  // namespace core::adapter::outbound
