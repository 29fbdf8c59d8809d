// The transport of the "v2ray-plugin" plugin in its websocket mode: a WebSocket connection to
// the server, optionally in TLS, optionally carrying the stream as one mux.cool session.
//
//   Option opt{.Host = "cdn.test", .Path = "/ws", .TLS = true, .Mux = true};
//   auto c = co_await NewV2rayObfs(tcp, opt);    // the Shadowsocks stream goes on top
#pragma once

#include <map>
#include <string>

#include "core/common/net/conn.hpp"

namespace core::transport::v2ray_plugin {

namespace net = common::net;
using common::task::Task;

struct Option {
  std::string Host;  // WebSocket host and, with TLS, the server name
  std::string Port;  // port text of the request; empty for none
  std::string Path;
  std::map<std::string, std::string> Headers;
  bool TLS = false;
  bool SkipCertVerify = false;
  std::string Fingerprint;  // SHA-256 pin of the server certificate; empty: ordinary checks
  bool Mux = false;
};

// The WebSocket handshake (in TLS when asked) on c; with Mux, the result speaks mux.cool.
// Errors of the pin and of the handshake come back unchanged.
Task<Result<net::ConnPtr>> NewV2rayObfs(net::ConnPtr c, Option option);

}  // namespace core::transport::v2ray_plugin
