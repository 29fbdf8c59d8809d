// The Shadowsocks adapter: TCP through a Shadowsocks server with any of the platform's methods
// (none, stream, AEAD, 2022), UDP as Shadowsocks datagrams to the server or, with
// `udp-over-tcp`, inside one stream.
//
//   auto ss = NewShadowSocks(option);                                   // Result<std::shared_ptr<ShadowSocks>>
//   auto c = co_await (*ss)->DialContext(ctx, metadata, {});
//   auto pc = co_await (*ss)->ListenPacketContext(ctx, udpMetadata, {});
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "core/adapter/outbound/obfs_option.hpp"
#include "core/adapter/outbound/proxy_dial.hpp"
#include "core/adapter/outbound/shadowsocks_option.hpp"
#include "core/common/errors/errors.hpp"
#include "core/transport/shadowsocks/method/method.hpp"
#include "core/transport/shadowtls/shadowtls.hpp"
#include "core/transport/v2ray-plugin/websocket.hpp"

namespace core::adapter::outbound {

// The plugin settings decoded at construction.
struct ssPlugin {
  std::string obfsMode;  // "", "tls", "http", "websocket", "shadow-tls"
  simpleObfsOption obfs;
  transport::v2ray_plugin::Option v2ray;
  transport::shadowtls::ShadowTLSOption shadowTLS;
};

class ShadowSocks final : public streamAdapter {
 public:
  ShadowSocks(BaseOption base, transport::shadowsocks::method::MethodPtr method, const ShadowSocksOption& option,
              ssPlugin plugin = {});

  Task<Result<PacketConnPtr>> ListenPacketContext(Context ctx, MetadataPtr metadata,
                                                  constant::DialOptions opts) override;
  Task<Result<PacketConnPtr>> ListenPacketWithDialer(Context ctx, DialerPtr dialer, MetadataPtr metadata) override;
  // UDP over a stream already open to the server; "no support" without `udp-over-tcp`.
  Task<Result<PacketConnPtr>> ListenPacketOnStreamConn(net::ConnPtr c, MetadataPtr metadata);
  bool SupportUOT() const override { return uot_; }

 private:
  Task<Result<net::ConnPtr>> streamConn(Context ctx, net::ConnPtr c, MetadataPtr metadata) override;

  Task<Result<net::ConnPtr>> pluginConn(Context ctx, net::ConnPtr c);

  transport::shadowsocks::method::MethodPtr method_;
  bool uot_;
  ssPlugin plugin_;
};

// Builds the adapter; fails with "ss ADDR initialize error: ..." for a method the platform does
// not accept and with the plugin errors.
Result<std::shared_ptr<ShadowSocks>> NewShadowSocks(const ShadowSocksOption& option);

}  // namespace core::adapter::outbound
