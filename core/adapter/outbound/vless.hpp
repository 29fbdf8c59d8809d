// The VLESS outbound adapter: TLS (or nothing), then the configured transport, then a VLESS
// stream with its flow; UDP inside VLESS streams as XUDP (the default), packet-address or plain
// framing (one destination per stream).
//
//   auto v = NewVless(option);                                    // Result<std::shared_ptr<Vless>>
//   auto c = co_await (*v)->DialContext(ctx, metadata, {});       // the request goes with the first write
//   auto pc = co_await (*v)->ListenPacketContext(ctx, udpMetadata, {});
#pragma once

#include <memory>

#include "core/adapter/outbound/proxy_dial.hpp"
#include "core/adapter/outbound/vless_option.hpp"
#include "core/common/errors/errors.hpp"
#include "core/transport/gun/gun.hpp"
#include "core/transport/vless/vless.hpp"

namespace core::adapter::outbound {

class Vless final : public streamAdapter {
 public:
  Vless(BaseOption base, VlessOption option, transport::vless::ClientPtr client, bool packetAddr,
        component::tls::ConfigPtr gunTLSConfig);

  // With "grpc" and no dial options, a new stream on the proxy's shared HTTP/2 connection.
  Task<Result<ConnPtr>> DialContext(Context ctx, MetadataPtr metadata, constant::DialOptions opts) override;

  Task<Result<PacketConnPtr>> ListenPacketContext(Context ctx, MetadataPtr metadata,
                                                  constant::DialOptions opts) override;
  Task<Result<PacketConnPtr>> ListenPacketWithDialer(Context ctx, DialerPtr dialer, MetadataPtr metadata) override;
  // Puts the UDP encoding on a stream that StreamConn opened for UDP.
  PacketConnPtr ListenPacketOnStreamConn(net::ConnPtr c, MetadataPtr metadata);
  bool SupportUOT() const override { return true; }

 private:
  Task<Result<net::ConnPtr>> streamConn(Context ctx, net::ConnPtr c, MetadataPtr metadata) override;
  // The TLS layer (or c itself without "tls"); http2 asks for ALPN "h2".
  Task<Result<net::ConnPtr>> streamTLSOrXTLSConn(Context ctx, net::ConnPtr c, bool http2);
  // The metadata the UDP stream is opened for: the packet-address marker or metadata itself.
  MetadataPtr udpTarget(MetadataPtr metadata) const;
  // The host part of the server address.
  std::string host() const;

  // The WebSocket layer with its TLS (when "tls") over c.
  Task<Result<net::ConnPtr>> streamWebsocket(net::ConnPtr c);
  // The VLESS stream for metadata on an open gRPC tunnel (closed on failure).
  Result<net::ConnPtr> onTunnel(net::ConnPtr tunnel, const Metadata& metadata);

  VlessOption option_;
  transport::vless::ClientPtr client_;
  bool packetAddr_;
  component::tls::ConfigPtr gunTLSConfig_;  // with "grpc"
  transport::gun::Config gunConfig_;
  transport::gun::TransportWrapPtr transport_;  // with "grpc": shared by the proxy's tunnels
};

// Builds the adapter; fails on a flow it does not know and on a bad fingerprint.
Result<std::shared_ptr<Vless>> NewVless(const VlessOption& option);

// The VLESS destination of metadata: a name as a domain (also with no address at all), else
// the IPv4 or IPv6 address; Mux for UDP with xudp.
transport::vless::DstAddr parseVlessAddr(const Metadata& metadata, bool xudp);

}  // namespace core::adapter::outbound
