/*
 * Builds and runs a proxy adapter that speaks Trojan over TLS, WebSocket or gRPC. NewTrojan checks
 * the options and creates a gRPC TLS config just for "grpc"; whether that pointer is set then
 * steers the rest. Without it, or when a call brings dial options, a connection is dialed for that
 * call, wrapped by layer() and given the Trojan header. Otherwise sharedTunnel() opens a stream on
 * transport_, which the adapter keeps for its whole life. In both paths the header has to be
 * written before the connection is handed out, since it names the command and destination.
 */
#include "core/adapter/outbound/trojan.hpp"

#include "core/common/format/format.hpp"
#include "core/common/net/addr.hpp"
#include "core/component/tls/config.hpp"
#include "core/component/tls/handshake.hpp"

namespace core::adapter::outbound {

namespace trojan = transport::trojan;
namespace socks5 = transport::socks5;
namespace gun = transport::gun;
namespace tls = component::tls;

// A null gunTLSConfig leaves transport_ null, which is what DialContext and ListenPacketContext
// test to choose their path. With a config, instance must not be null, because its option supplies
// the server name.
Trojan::Trojan(BaseOption base, TrojanOption option, trojan::TrojanPtr instance, tls::ConfigPtr gunTLSConfig)
    : streamAdapter(std::move(base)),
      option_(std::move(option)),
      instance_(std::move(instance)),
      gunTLSConfig_(std::move(gunTLSConfig)) {
  if (!gunTLSConfig_) return;
  // Read from the instance because NewTrojan has already put the SNI, when given, in place of the
  // server address there.
  const std::string& serverName = instance_->option().ServerName;
  gunConfig_ = gun::Config{.ServiceName = option_.GrpcOpts.GrpcServiceName,
                           .Host = serverName,
                           .ClientFingerprint = option_.ClientFingerprint};
  transport_ = gun::NewHTTP2Client(grpcDialFunc(*this), *gunTLSConfig_, option_.ClientFingerprint);
}

Result<std::shared_ptr<Trojan>> NewTrojan(const TrojanOption& option) {
  trojan::Option o{
      .Password = option.Password,
      .ALPN = option.ALPN,
      .ServerName = option.Server,
      .SkipCertVerify = option.SkipCertVerify,
      .Fingerprint = option.Fingerprint,
      .Flow = "",
      .FlowShow = option.FlowShow,
      .ClientFingerprint = option.ClientFingerprint,
  };
  // A flow is looked at just for plain TLS and from 16 characters up; a shorter one such as
  // "xtls-rprx" (9) is dropped without an error and o.Flow stays empty.
  if ((option.Network.empty() || option.Network == "tcp") && option.Flow.size() >= 16) {
    // Cutting to 16 drops suffixes: "xtls-rprx-direct-udp443" becomes "xtls-rprx-direct".
    std::string flow = option.Flow.substr(0, 16);
    if (flow != trojan::XRO && flow != trojan::XRD && flow != trojan::XRS) {
      return Fail(Errorf("unsupported xtls flow type: %s", flow));
    }
    o.Flow = flow;
  }
  if (!option.SNI.empty()) o.ServerName = option.SNI;
  // A bad pin is a construction error, not one of every dial.
  if (!option.Fingerprint.empty()) {
    // The converted pin is discarded here; the text form travels on in o.Fingerprint.
    if (auto pin = component::tls::convertFingerprint(option.Fingerprint); !pin) return Fail(pin.error());
  }
  tls::ConfigPtr gunTLSConfig;
  if (option.Network == "grpc") {
    // Uses o.ServerName, so it has to come after the SNI override above.
    auto cfg = tls::NewClientConfig(o.ServerName, option.SkipCertVerify, option.Fingerprint, option.ALPN);
    if (!cfg) return Fail(cfg.error());
    gunTLSConfig = std::move(*cfg);
  }
  auto base = serverBaseOption(option.Basic, option.Name, option.Server, option.Port, AdapterType::Trojan, option.UDP);
  return std::make_shared<Trojan>(std::move(base), option, trojan::New(std::move(o)), std::move(gunTLSConfig));
}

// Gives c up to the chosen transport. The gRPC test comes first and relies on the config made at
// construction, not on the network name.
Task<Result<net::ConnPtr>> Trojan::layer(Context ctx, net::ConnPtr c) {
  if (gunTLSConfig_) co_return gun::StreamGunWithConn(std::move(c), *gunTLSConfig_, gunConfig_);
  if (option_.Network == "ws") {
    // If the address does not split, Host and Port stay empty and the dial goes on.
    auto hp = net::SplitHostPort(Addr());
    trojan::WebsocketOption ws;
    if (hp) {
      ws.Host = hp->first;
      ws.Port = hp->second;
    }
    // The SNI replaces just the host; the port remains the one dialed.
    if (!option_.SNI.empty()) ws.Host = option_.SNI;
    ws.Path = option_.WSOpts.Path;
    for (const auto& [name, value] : option_.WSOpts.Headers) ws.Headers[name].push_back(value);
    co_return co_await instance_->StreamWebsocketConn(ctx, std::move(c), ws);
  }
  co_return co_await instance_->StreamConn(ctx, std::move(c));
}

// The order is fixed: transport layers, then the XTLS preset, then the header, which is written
// through the preset connection so that it passes the same wrapper as the data after it.
Task<Result<net::ConnPtr>> Trojan::streamConn(Context ctx, net::ConnPtr c, MetadataPtr metadata) {
  auto layered = co_await layer(ctx, std::move(c));
  if (!layered) co_return Fail(Errorf("%s connect error: %w", Addr(), layered.error()));
  auto preset = instance_->PresetXTLSConn(std::move(*layered));
  if (!preset) co_return Fail(preset.error());
  auto addr = serializesSocksAddr(*metadata);
  if (!addr) co_return Fail(addr.error());
  const uint8_t command = metadata->NetWork == constant::NetWork::UDP ? trojan::CommandUDP : trojan::CommandTCP;
  if (auto st = co_await instance_->WriteHeader(**preset, command, socks5::AddrView(*addr)); !st) {
    co_return Fail(st.error());
  }
  co_return std::move(*preset);
}

Task<Result<net::ConnPtr>> Trojan::sharedTunnel(MetadataPtr metadata, uint8_t command) {
  auto tunnel = gun::StreamGunWithTransport(transport_, gunConfig_);
  // Guards the tunnel from here on: a destination that cannot be serialized or a failed header
  // write closes it on return, until Keep() releases it.
  connCloser closer(tunnel);
  auto addr = serializesSocksAddr(*metadata);
  if (!addr) co_return Fail(addr.error());
  if (auto st = co_await instance_->WriteHeader(*tunnel, command, socks5::AddrView(*addr)); !st)
    co_return Fail(st.error());
  closer.Keep();
  co_return tunnel;
}

Task<Result<ConnPtr>> Trojan::DialContext(Context ctx, MetadataPtr metadata, constant::DialOptions opts) {
  // The shared transport got its dial function at construction, without per-call options, so a
  // call that brings options needs a connection of its own.
  if (!transport_ || !opts.empty())
    co_return co_await streamAdapter::DialContext(ctx, std::move(metadata), std::move(opts));
  auto tunnel = co_await sharedTunnel(metadata, trojan::CommandTCP);
  if (!tunnel) co_return Fail(tunnel.error());
  co_return NewConn(std::move(*tunnel), *this);
}

Task<Result<PacketConnPtr>> Trojan::ListenPacketContext(Context ctx, MetadataPtr metadata, constant::DialOptions opts) {
  if (!transport_ || !opts.empty()) {
    co_return co_await ListenPacketWithDialer(ctx, newDialer(*this, std::move(opts)), std::move(metadata));
  }
  // metadata is copied into this call because it is still needed for the packet connection below.
  auto tunnel = co_await sharedTunnel(metadata, trojan::CommandUDP);
  if (!tunnel) co_return Fail(tunnel.error());
  co_return ListenPacketOnStreamConn(std::move(*tunnel), std::move(metadata));
}

Task<Result<PacketConnPtr>> Trojan::ListenPacketWithDialer(Context ctx, DialerPtr dialer, MetadataPtr metadata) {
  auto c = co_await dialer->DialContext(ctx, "tcp", Addr());
  if (!c) co_return Fail(Errorf("%s connect error: %w", Addr(), c.error()));
  tcpKeepAlive(*c);
  // Holds the raw connection while layer() gets a copy of the pointer, so a failure in the layers,
  // the address or the header still closes it.
  connCloser closer(*c);
  auto layered = co_await layer(ctx, *c);
  if (!layered) co_return Fail(Errorf("%s connect error: %w", Addr(), layered.error()));
  auto addr = serializesSocksAddr(*metadata);
  if (!addr) co_return Fail(addr.error());
  // No XTLS processing for UDP: the command stays 3 whatever the flow.
  if (auto st = co_await instance_->WriteHeader(**layered, trojan::CommandUDP, socks5::AddrView(*addr)); !st) {
    co_return Fail(st.error());
  }
  // From here the returned packet connection owns the stream; without this call the closer would
  // shut it on return.
  closer.Keep();
  co_return ListenPacketOnStreamConn(std::move(*layered), std::move(metadata));
}

// The metadata goes unused: the destination already went out in the header, which must be written
// before c arrives here.
PacketConnPtr Trojan::ListenPacketOnStreamConn(net::ConnPtr c, MetadataPtr) {
  return newPacketConn(std::make_shared<trojan::PacketConn>(std::move(c)), *this);
}

}  // namespace core::adapter::outbound
