#include "core/adapter/outbound/trojan.hpp"

#include "core/common/format/format.hpp"
#include "core/common/net/addr.hpp"
#include "core/component/tls/config.hpp"

namespace core::adapter::outbound {

namespace trojan = transport::trojan;
namespace socks5 = transport::socks5;

Trojan::Trojan(BaseOption base, TrojanOption option, trojan::TrojanPtr instance)
    : streamAdapter(std::move(base)), option_(std::move(option)), instance_(std::move(instance)) {}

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
  if ((option.Network.empty() || option.Network == "tcp") && option.Flow.size() >= 16) {
    std::string flow = option.Flow.substr(0, 16);
    if (flow != trojan::XRO && flow != trojan::XRD && flow != trojan::XRS) {
      return Fail(Errorf("unsupported xtls flow type: %s", flow));
    }
    o.Flow = flow;
  }
  if (!option.SNI.empty()) o.ServerName = option.SNI;
  // A bad pin is a construction error, not one of every dial.
  if (!option.Fingerprint.empty()) {
    if (auto pin = component::tls::convertFingerprint(option.Fingerprint); !pin) return Fail(pin.error());
  }
  auto base = serverBaseOption(option.Basic, option.Name, option.Server, option.Port, AdapterType::Trojan, option.UDP);
  return std::make_shared<Trojan>(std::move(base), option, trojan::New(std::move(o)));
}

Task<Result<net::ConnPtr>> Trojan::layer(Context ctx, net::ConnPtr c) {
  if (option_.Network == "grpc") co_return Fail("grpc transport is not available yet");
  if (option_.Network == "ws") {
    auto hp = net::SplitHostPort(Addr());
    trojan::WebsocketOption ws;
    if (hp) {
      ws.Host = hp->first;
      ws.Port = hp->second;
    }
    if (!option_.SNI.empty()) ws.Host = option_.SNI;
    ws.Path = option_.WSOpts.Path;
    for (const auto& [name, value] : option_.WSOpts.Headers) ws.Headers[name].push_back(value);
    co_return co_await instance_->StreamWebsocketConn(ctx, std::move(c), ws);
  }
  co_return co_await instance_->StreamConn(ctx, std::move(c));
}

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

Task<Result<PacketConnPtr>> Trojan::ListenPacketContext(Context ctx, MetadataPtr metadata,
                                                        constant::DialOptions opts) {
  co_return co_await ListenPacketWithDialer(ctx, newDialer(*this, std::move(opts)), std::move(metadata));
}

Task<Result<PacketConnPtr>> Trojan::ListenPacketWithDialer(Context ctx, DialerPtr dialer, MetadataPtr metadata) {
  auto c = co_await dialer->DialContext(ctx, "tcp", Addr());
  if (!c) co_return Fail(Errorf("%s connect error: %w", Addr(), c.error()));
  tcpKeepAlive(*c);
  connCloser closer(*c);
  auto layered = co_await layer(ctx, *c);
  if (!layered) co_return Fail(Errorf("%s connect error: %w", Addr(), layered.error()));
  auto addr = serializesSocksAddr(*metadata);
  if (!addr) co_return Fail(addr.error());
  // No XTLS processing for UDP: the command stays 3 whatever the flow.
  if (auto st = co_await instance_->WriteHeader(**layered, trojan::CommandUDP, socks5::AddrView(*addr)); !st) {
    co_return Fail(st.error());
  }
  closer.Keep();
  co_return ListenPacketOnStreamConn(std::move(*layered), std::move(metadata));
}

PacketConnPtr Trojan::ListenPacketOnStreamConn(net::ConnPtr c, MetadataPtr) {
  return newPacketConn(std::make_shared<trojan::PacketConn>(std::move(c)), *this);
}

}  // namespace core::adapter::outbound
