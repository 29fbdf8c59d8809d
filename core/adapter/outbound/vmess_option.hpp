// The option record of a "vmess" proxy entry (tag "proxy").
#pragma once

#include <cstdint>
#include <string>

#include "core/adapter/outbound/basic_option.hpp"
#include "core/adapter/outbound/transport_option.hpp"

namespace core::adapter::outbound {

// Carries the settings of one proxy entry from the decoder to NewVmess. The adapter keeps its own
// copy, in which NewVmess may already have changed some switches, so Option() can differ from the
// entry as written.
struct VmessOption {
  BasicOption Basic;
  std::string Name;
  std::string Server;
  uint16_t Port = 0;
  // Text that is not a UUID is accepted too and turned into a name-based one.
  std::string UUID;
  int32_t AlterID = 0;
  // Checked when the adapter is built: an unknown name fails there with "unknown security type".
  std::string Cipher;
  bool UDP = false;
  std::string Network;  // "ws", "h2", "http", "grpc"; anything else: TLS at most
  // NewVmess turns this on by itself for "h2" and "grpc".
  bool TLS = false;
  bool SkipCertVerify = false;
  std::string Fingerprint;
  std::string ServerName;
  HTTPOptions HTTPOpts;
  HTTP2Options HTTP2Opts;
  GrpcOptions GrpcOpts;
  WSOptions WSOpts;
  bool PacketAddr = false;
  bool XUDP = false;
  // "xudp" sets XUDP and clears PacketAddr, even one set explicitly; "packetaddr" sets PacketAddr.
  std::string PacketEncoding;
  bool GlobalPadding = false;
  bool AuthenticatedLength = false;
  std::string ClientFingerprint;
};
// The keys are spelled out and do not follow the member names: AlterID is read from "alterId",
// ServerName from "servername".
STRUCTURE_FIELDS(VmessOption, Embed(&VmessOption::Basic), Field("name", &VmessOption::Name),
                 Field("server", &VmessOption::Server), Field("port", &VmessOption::Port),
                 Field("uuid", &VmessOption::UUID), Field("alterId", &VmessOption::AlterID),
                 Field("cipher", &VmessOption::Cipher), Field("udp,omitempty", &VmessOption::UDP),
                 Field("network,omitempty", &VmessOption::Network), Field("tls,omitempty", &VmessOption::TLS),
                 Field("skip-cert-verify,omitempty", &VmessOption::SkipCertVerify),
                 Field("fingerprint,omitempty", &VmessOption::Fingerprint),
                 Field("servername,omitempty", &VmessOption::ServerName),
                 Field("http-opts,omitempty", &VmessOption::HTTPOpts),
                 Field("h2-opts,omitempty", &VmessOption::HTTP2Opts),
                 Field("grpc-opts,omitempty", &VmessOption::GrpcOpts), Field("ws-opts,omitempty", &VmessOption::WSOpts),
                 Field("packet-addr,omitempty", &VmessOption::PacketAddr), Field("xudp,omitempty", &VmessOption::XUDP),
                 Field("packet-encoding,omitempty", &VmessOption::PacketEncoding),
                 Field("global-padding,omitempty", &VmessOption::GlobalPadding),
                 Field("authenticated-length,omitempty", &VmessOption::AuthenticatedLength),
                 Field("client-fingerprint,omitempty", &VmessOption::ClientFingerprint));

}  // namespace core::adapter::outbound
