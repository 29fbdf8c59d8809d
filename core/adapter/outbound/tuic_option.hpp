// The option record of a "tuic" proxy entry (tag "proxy").
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/adapter/outbound/basic_option.hpp"

namespace core::adapter::outbound {

// Holds the settings of one TUIC proxy as plain data, with the field table below tying each
// configuration key to its member. Zero or empty mostly means "not set": NewTuic puts in the
// defaults while building the QUIC and client options, so this record keeps what was configured,
// not the values in effect.
struct TuicOption {
  BasicOption Basic;
  std::string Name;
  std::string Server;
  uint16_t Port = 0;
  // Leaves NewTuic just as its BLAKE3 hash, taken over the raw bytes.
  std::string Token;
  std::string Ip;                 // dialed instead of Server when set
  // Zero or less gives 10000; three times the value is also the lower bound of the idle limit.
  int32_t HeartbeatInterval = 0;  // milliseconds
  // Empty means "h3" alone.
  std::vector<std::string> ALPN;
  bool ReduceRtt = false;
  // Zero gives 8000.
  int32_t RequestTimeout = 0;        // milliseconds
  std::string UdpRelayMode;          // "quic" or "native"
  std::string CongestionController;  // "bbr", "cubic", "new_reno"
  bool DisableSni = false;
  // Zero or less gives 1252.
  int32_t MaxUdpRelayPacketSize = 0;
  bool FastOpen = false;
  // Zero or less gives 100. The limit for incoming streams is a tenth higher.
  int32_t MaxOpenStreams = 0;
  bool SkipCertVerify = false;
  std::string Fingerprint;
  std::string CustomCA;
  std::string CustomCAString;
  // Sets the stream windows, initial and maximum; zero or less keeps separate defaults for the
  // two.
  int64_t ReceiveWindowConn = 0;
  // Does the same for the window of the whole connection.
  int64_t ReceiveWindow = 0;
  bool DisableMTUDiscovery = false;
  // Falls back to Server, even when Ip is set; DisableSni clears either one.
  std::string SNI;
};
// name, server, port and token are the keys listed here without omitempty.
STRUCTURE_FIELDS(TuicOption, Embed(&TuicOption::Basic), Field("name", &TuicOption::Name),
                 Field("server", &TuicOption::Server), Field("port", &TuicOption::Port),
                 Field("token", &TuicOption::Token), Field("ip,omitempty", &TuicOption::Ip),
                 Field("heartbeat-interval,omitempty", &TuicOption::HeartbeatInterval),
                 Field("alpn,omitempty", &TuicOption::ALPN), Field("reduce-rtt,omitempty", &TuicOption::ReduceRtt),
                 Field("request-timeout,omitempty", &TuicOption::RequestTimeout),
                 Field("udp-relay-mode,omitempty", &TuicOption::UdpRelayMode),
                 Field("congestion-controller,omitempty", &TuicOption::CongestionController),
                 Field("disable-sni,omitempty", &TuicOption::DisableSni),
                 Field("max-udp-relay-packet-size,omitempty", &TuicOption::MaxUdpRelayPacketSize),
                 Field("fast-open,omitempty", &TuicOption::FastOpen),
                 Field("max-open-streams,omitempty", &TuicOption::MaxOpenStreams),
                 Field("skip-cert-verify,omitempty", &TuicOption::SkipCertVerify),
                 Field("fingerprint,omitempty", &TuicOption::Fingerprint), Field("ca,omitempty", &TuicOption::CustomCA),
                 Field("ca-str,omitempty", &TuicOption::CustomCAString),
                 Field("recv-window-conn,omitempty", &TuicOption::ReceiveWindowConn),
                 Field("recv-window,omitempty", &TuicOption::ReceiveWindow),
                 Field("disable-mtu-discovery,omitempty", &TuicOption::DisableMTUDiscovery),
                 Field("sni,omitempty", &TuicOption::SNI));

}  // namespace core::adapter::outbound
