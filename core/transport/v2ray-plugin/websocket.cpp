/*
 * Layers a WebSocket client on an open connection, over TLS when asked, and with Mux wraps the
 * result so that callers read and write through one mux session. A failed pin or handshake ends
 * the set-up with its error.
 */
#include "core/transport/v2ray-plugin/websocket.hpp"

#include "core/component/http/http.hpp"
#include "core/component/tls/config.hpp"
#include "core/transport/v2ray-plugin/mux.hpp"
#include "core/transport/vmess/websocket.hpp"

namespace core::transport::v2ray_plugin {

namespace tls = component::tls;

Task<Result<net::ConnPtr>> NewV2rayObfs(net::ConnPtr c, Option option) {
  vmess::HeaderMap header;
  // Canonical names let the lookup of Host below find a header given as host.
  for (const auto& [name, value] : option.Headers) header[component::http::CanonicalHeaderKey(name)] = {value};
  vmess::WebsocketConfig cfg{.Host = option.Host, .Port = option.Port, .Path = option.Path, .Headers = header};
  if (option.TLS) {
    auto tlsCfg = std::make_shared<tls::Config>();
    tlsCfg->ServerName = option.Host;
    tlsCfg->InsecureSkipVerify = option.SkipCertVerify;
    tlsCfg->NextProtos = {"http/1.1"};
    if (!option.Fingerprint.empty()) {
      auto pinned = tls::GetSpecifiedFingerprintTLSConfig(tlsCfg, option.Fingerprint);
      if (!pinned) co_return Fail(pinned.error());
      tlsCfg = *pinned;
    }
    // A non-empty Host header beats option.Host as the server name: header front.test with
    // option.Host node.test gives front.test. This follows the pinning so that it changes the
    // config that is used.
    if (auto it = header.find("Host"); it != header.end() && !it->second.empty() && !it->second.front().empty()) {
      tlsCfg->ServerName = it->second.front();
    }
    cfg.TLS = true;
    cfg.TLSConfig = *tlsCfg;
  }
  auto ws = co_await vmess::StreamWebsocketConn(std::move(c), cfg);
  if (!ws) co_return Fail(ws.error());
  if (!option.Mux) co_return *ws;
  co_return std::make_shared<Mux>(*ws, std::array<uint8_t, 2>{0, 0}, 0, net::IP(net::IPv4::loopback()), "");
}

}  // namespace core::transport::v2ray_plugin
