// The option record of a "vless" proxy entry (tag "proxy").
#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "core/adapter/outbound/basic_option.hpp"
#include "core/adapter/outbound/transport_option.hpp"

namespace core::adapter::outbound {

// Plain values with no checks of their own; NewVless validates and combines them. A new member
// also needs an entry in the field table below to be tied to a configuration key.
struct VlessOption {
  BasicOption Basic;
  std::string Name;
  std::string Server;
  uint16_t Port = 0;
  std::string UUID;
  std::string Flow;  // "xtls-rprx-origin", "xtls-rprx-direct", "xtls-rprx-splice", "xtls-rprx-vision"
  bool FlowShow = false;
  // Not consulted for "grpc", which gets a TLS config either way.
  bool TLS = false;
  bool UDP = false;
  bool PacketAddr = false;
  // False alone does not disable XUDP: it takes the packet-address encoding to do that.
  bool XUDP = false;
  std::string PacketEncoding;
  // "ws", "h2", "grpc" and "http" each select a transport; other values, including empty, mean
  // none.
  std::string Network;
  HTTPOptions HTTPOpts;
  HTTP2Options HTTP2Opts;
  GrpcOptions GrpcOpts;
  WSOptions WSOpts;
  std::string WSPath;                            // accepted, not used
  std::map<std::string, std::string> WSHeaders;  // accepted, not used
  bool SkipCertVerify = false;
  std::string Fingerprint;
  // When empty, the server's host is used, except that a WebSocket with TLS tries its Host header
  // first.
  std::string ServerName;
  std::string ClientFingerprint;
};
// Keys need not follow member names, as with "h2-opts" for HTTP2Opts, so renaming a member must
// leave its key string unchanged or existing configurations stop matching.
STRUCTURE_FIELDS(
    VlessOption, Embed(&VlessOption::Basic), Field("name", &VlessOption::Name), Field("server", &VlessOption::Server),
    Field("port", &VlessOption::Port), Field("uuid", &VlessOption::UUID), Field("flow,omitempty", &VlessOption::Flow),
    Field("flow-show,omitempty", &VlessOption::FlowShow), Field("tls,omitempty", &VlessOption::TLS),
    Field("udp,omitempty", &VlessOption::UDP), Field("packet-addr,omitempty", &VlessOption::PacketAddr),
    Field("xudp,omitempty", &VlessOption::XUDP), Field("packet-encoding,omitempty", &VlessOption::PacketEncoding),
    Field("network,omitempty", &VlessOption::Network), Field("http-opts,omitempty", &VlessOption::HTTPOpts),
    Field("h2-opts,omitempty", &VlessOption::HTTP2Opts), Field("grpc-opts,omitempty", &VlessOption::GrpcOpts),
    Field("ws-opts,omitempty", &VlessOption::WSOpts), Field("ws-path,omitempty", &VlessOption::WSPath),
    Field("ws-headers,omitempty", &VlessOption::WSHeaders),
    Field("skip-cert-verify,omitempty", &VlessOption::SkipCertVerify),
    Field("fingerprint,omitempty", &VlessOption::Fingerprint), Field("servername,omitempty", &VlessOption::ServerName),
    Field("client-fingerprint,omitempty", &VlessOption::ClientFingerprint));

}  // namespace core::adapter::outbound
