// The option record of a "trojan" proxy entry (tag "proxy").
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/adapter/outbound/basic_option.hpp"
#include "core/adapter/outbound/transport_option.hpp"

namespace core::adapter::outbound {

// Holds the settings of one Trojan proxy as plain data, with the field table below tying each
// configuration key to its member. NewTrojan reads the record once to validate it and the adapter
// then keeps a copy, so later changes to the source have no effect on it.
struct TrojanOption {
  BasicOption Basic;
  std::string Name;
  // Dialed, and also the TLS server name when SNI is empty.
  std::string Server;
  uint16_t Port = 0;
  std::string Password;
  std::vector<std::string> ALPN;
  std::string SNI;
  bool SkipCertVerify = false;
  // Certificate pin; one that does not parse makes NewTrojan fail.
  std::string Fingerprint;
  bool UDP = false;
  std::string Network;  // "ws" or "grpc"; anything else: TLS (or XTLS) only
  GrpcOptions GrpcOpts;
  WSOptions WSOpts;
  // Used just when Network is empty or "tcp", and then by its first 16 characters.
  std::string Flow;
  bool FlowShow = false;
  std::string ClientFingerprint;
};
// name, server, port and password are the keys listed here without omitempty.
STRUCTURE_FIELDS(TrojanOption, Embed(&TrojanOption::Basic), Field("name", &TrojanOption::Name),
                 Field("server", &TrojanOption::Server), Field("port", &TrojanOption::Port),
                 Field("password", &TrojanOption::Password), Field("alpn,omitempty", &TrojanOption::ALPN),
                 Field("sni,omitempty", &TrojanOption::SNI),
                 Field("skip-cert-verify,omitempty", &TrojanOption::SkipCertVerify),
                 Field("fingerprint,omitempty", &TrojanOption::Fingerprint), Field("udp,omitempty", &TrojanOption::UDP),
                 Field("network,omitempty", &TrojanOption::Network),
                 Field("grpc-opts,omitempty", &TrojanOption::GrpcOpts),
                 Field("ws-opts,omitempty", &TrojanOption::WSOpts), Field("flow,omitempty", &TrojanOption::Flow),
                 Field("flow-show,omitempty", &TrojanOption::FlowShow),
                 Field("client-fingerprint,omitempty", &TrojanOption::ClientFingerprint));

}  // namespace core::adapter::outbound
