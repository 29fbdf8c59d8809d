// The Trojan outbound adapter: TLS (or WebSocket over TLS, or the gRPC tunnel) to the server,
// then the Trojan request header; TCP streams carry the proxied bytes, UDP streams Trojan
// datagram frames.
//
//   auto t = NewTrojan(option);                                   // Result<std::shared_ptr<Trojan>>
//   auto c = co_await (*t)->DialContext(ctx, metadata, {});
//   auto pc = co_await (*t)->ListenPacketContext(ctx, udpMetadata, {});
#pragma once

#include <memory>

#include "core/adapter/outbound/proxy_dial.hpp"
#include "core/adapter/outbound/trojan_option.hpp"
#include "core/common/errors/errors.hpp"
#include "core/transport/gun/gun.hpp"
#include "core/transport/trojan/trojan.hpp"

namespace core::adapter::outbound {

class Trojan final : public streamAdapter {
 public:
  Trojan(BaseOption base, TrojanOption option, transport::trojan::TrojanPtr instance,
         component::tls::ConfigPtr gunTLSConfig);

  // With "grpc" and no dial options, a new stream on the proxy's shared HTTP/2 connection.
  Task<Result<ConnPtr>> DialContext(Context ctx, MetadataPtr metadata, constant::DialOptions opts) override;

  Task<Result<PacketConnPtr>> ListenPacketContext(Context ctx, MetadataPtr metadata,
                                                  constant::DialOptions opts) override;
  Task<Result<PacketConnPtr>> ListenPacketWithDialer(Context ctx, DialerPtr dialer, MetadataPtr metadata) override;
  // A Trojan stream opened by StreamConn for UDP, as a packet connection of this adapter.
  PacketConnPtr ListenPacketOnStreamConn(net::ConnPtr c, MetadataPtr metadata);
  bool SupportUOT() const override { return true; }

 private:
  // The transport layers, the XTLS preset and the header for metadata's network.
  Task<Result<net::ConnPtr>> streamConn(Context ctx, net::ConnPtr c, MetadataPtr metadata) override;
  // A tunnel on the shared gRPC transport with the header for command written (closed on
  // failure).
  Task<Result<net::ConnPtr>> sharedTunnel(MetadataPtr metadata, uint8_t command);
  // TLS, or WebSocket over TLS, or the gRPC tunnel, by `network`.
  Task<Result<net::ConnPtr>> layer(Context ctx, net::ConnPtr c);

  TrojanOption option_;
  transport::trojan::TrojanPtr instance_;
  component::tls::ConfigPtr gunTLSConfig_;  // with "grpc"
  transport::gun::Config gunConfig_;
  transport::gun::TransportWrapPtr transport_;  // with "grpc": shared by the proxy's tunnels
};

// Builds the adapter; fails on an XTLS flow it does not know and on a bad fingerprint.
Result<std::shared_ptr<Trojan>> NewTrojan(const TrojanOption& option);

}  // namespace core::adapter::outbound
