// The option record of a "hysteria" proxy entry (tag "proxy").
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/adapter/outbound/basic_option.hpp"

namespace core::adapter::outbound {

// The keys tagged without omitempty (name, server, up and down) must be present for decoding to
// succeed; members whose keys are absent keep the defaults given here. An absent port therefore
// stays 0.
struct HysteriaOption {
  BasicOption Basic;
  std::string Name;
  std::string Server;
  uint16_t Port = 0;
  std::string Ports;         // port-hopping list; empty: no hopping
  std::string Protocol;      // "udp" (default), "wechat-video", "faketcp"
  std::string ObfsProtocol;  // replaces Protocol when set
  std::string Up;            // "100", "100 Mbps", "12 MBps"...
  // Counts decimal megabits, unlike Up: 50 gives 50 * 1,000,000 / 8 = 6,250,000 bytes per second,
  // while the text "50" gives 50 * 1,048,576 / 8 = 6,553,600. Up still has to parse when this is
  // set.
  int32_t UpSpeed = 0;       // megabits per second; replaces Up when not 0
  std::string Down;
  int32_t DownSpeed = 0;
  std::string Auth;        // standard base64
  std::string AuthString;  // plain text, used when Auth is empty
  std::string Obfs;
  std::string SNI;
  bool SkipCertVerify = false;
  std::string Fingerprint;
  std::vector<std::string> ALPN;
  std::string CustomCA;
  std::string CustomCAString;
  // Sets the initial and the maximum window of a stream, while ReceiveWindow sets both windows of
  // the connection. 0 keeps the defaults of that pair.
  int64_t ReceiveWindowConn = 0;
  int64_t ReceiveWindow = 0;
  bool DisableMTUDiscovery = false;
  bool FastOpen = false;
  int32_t HopInterval = 0;  // seconds; 0 means 10
};
// Ties each key to its member, so a new member is not decoded until it gets an entry here. Embed
// reads the members of Basic from the same level of the entry.
STRUCTURE_FIELDS(
    HysteriaOption, Embed(&HysteriaOption::Basic), Field("name", &HysteriaOption::Name),
    Field("server", &HysteriaOption::Server), Field("port,omitempty", &HysteriaOption::Port),
    Field("ports,omitempty", &HysteriaOption::Ports), Field("protocol,omitempty", &HysteriaOption::Protocol),
    Field("obfs-protocol,omitempty", &HysteriaOption::ObfsProtocol), Field("up", &HysteriaOption::Up),
    Field("up-speed,omitempty", &HysteriaOption::UpSpeed), Field("down", &HysteriaOption::Down),
    Field("down-speed,omitempty", &HysteriaOption::DownSpeed), Field("auth,omitempty", &HysteriaOption::Auth),
    Field("auth-str,omitempty", &HysteriaOption::AuthString), Field("obfs,omitempty", &HysteriaOption::Obfs),
    Field("sni,omitempty", &HysteriaOption::SNI), Field("skip-cert-verify,omitempty", &HysteriaOption::SkipCertVerify),
    Field("fingerprint,omitempty", &HysteriaOption::Fingerprint), Field("alpn,omitempty", &HysteriaOption::ALPN),
    Field("ca,omitempty", &HysteriaOption::CustomCA), Field("ca-str,omitempty", &HysteriaOption::CustomCAString),
    Field("recv-window-conn,omitempty", &HysteriaOption::ReceiveWindowConn),
    Field("recv-window,omitempty", &HysteriaOption::ReceiveWindow),
    Field("disable-mtu-discovery,omitempty", &HysteriaOption::DisableMTUDiscovery),
    Field("fast-open,omitempty", &HysteriaOption::FastOpen),
    Field("hop-interval,omitempty", &HysteriaOption::HopInterval));

}  // namespace core::adapter::outbound
