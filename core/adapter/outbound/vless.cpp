#include "core/adapter/outbound/vless.hpp"

#include <charconv>

#include "core/adapter/outbound/vless_packet.hpp"
#include "core/common/format/format.hpp"
#include "core/common/net/addr.hpp"
#include "core/component/resolver/resolver.hpp"
#include "core/component/tls/handshake.hpp"
#include "core/transport/vless/record.hpp"

namespace core::adapter::outbound {

namespace vless = transport::vless;
namespace tls = component::tls;

namespace {

bool isFlow(const std::string& f) { return f == vless::XRO || f == vless::XRD || f == vless::XRS || f == vless::XRV; }

}  // namespace

Vless::Vless(BaseOption base, VlessOption option, vless::ClientPtr client, bool packetAddr)
    : streamAdapter(std::move(base)), option_(std::move(option)), client_(std::move(client)), packetAddr_(packetAddr) {}

Result<std::shared_ptr<Vless>> NewVless(const VlessOption& option) {
  std::optional<vless::Addons> addons;
  if (option.Network != "ws" && option.Flow.size() >= 16) {
    std::string flow = option.Flow.substr(0, 16);
    if (!isFlow(flow)) return Fail(Errorf("unsupported xtls flow type: %s", flow));
    addons = vless::Addons{.Flow = flow};
  }
  bool packetAddr = option.PacketAddr;
  bool xudp = option.XUDP;
  if (option.PacketEncoding == "packetaddr" || option.PacketEncoding == "packet") {
    packetAddr = true;
    xudp = false;
  } else if (!packetAddr) {
    xudp = true;
  }
  if (!option.Fingerprint.empty()) {
    if (auto pin = tls::convertFingerprint(option.Fingerprint); !pin) return Fail(pin.error());
  }
  auto base = serverBaseOption(option.Basic, option.Name, option.Server, option.Port, AdapterType::Vless, option.UDP);
  base.XUDP = xudp;
  VlessOption o = option;
  // A reserved documentation name stands in when no HTTP/2 host is configured.
  if (o.Network == "h2" && o.HTTP2Opts.Host.empty()) o.HTTP2Opts.Host.push_back("www.example.com");
  auto client = vless::NewClient(option.UUID, std::move(addons), option.FlowShow);
  return std::make_shared<Vless>(std::move(base), std::move(o), std::move(client), packetAddr);
}

std::string Vless::host() const {
  auto hp = net::SplitHostPort(Addr());
  return hp ? hp->first : option_.Server;
}

Task<Result<net::ConnPtr>> Vless::streamTLSOrXTLSConn(Context ctx, net::ConnPtr c, bool http2) {
  const auto& addons = client_->addons();
  if (addons && addons->Flow != vless::XRV && !http2) {
    co_return Fail(Errorf("flow %s needs an XTLS layer, which this core does not have", addons->Flow));
  }
  if (!option_.TLS) co_return c;
  const std::string serverName = option_.ServerName.empty() ? host() : option_.ServerName;
  std::vector<std::string> alpn;
  if (http2) alpn.push_back("h2");
  auto cfg = tls::NewClientConfig(serverName, option_.SkipCertVerify, option_.Fingerprint, std::move(alpn));
  if (!cfg) co_return Fail(cfg.error());
  // Vision reads the raw socket after its direct command: the TLS layer then must not have
  // taken bytes past the record it decrypted.
  if (addons && addons->Flow == vless::XRV) c = std::make_shared<vless::RecordConn>(std::move(c));
  auto t = co_await tls::HandshakeClient(ctx, std::move(c), **cfg, option_.ClientFingerprint);
  if (!t) co_return Fail(t.error());
  co_return net::ConnPtr(std::move(*t));
}

Task<Result<net::ConnPtr>> Vless::streamConn(Context ctx, net::ConnPtr c, MetadataPtr metadata) {
  Result<net::ConnPtr> layered = Fail("no layer");
  if (option_.Network == "ws") {
    layered = Fail(Error("websocket transport is not available yet"));
  } else if (option_.Network == "h2") {
    layered = Fail(Error("http/2 transport is not available yet"));
  } else if (option_.Network == "grpc") {
    layered = Fail(Error("grpc transport is not available yet"));
  } else if (option_.Network == "http") {
    layered = Fail(Error("http camouflage transport is not available yet"));
  } else {
    layered = co_await streamTLSOrXTLSConn(ctx, std::move(c), false);
  }
  if (!layered) co_return Fail(Errorf("%s connect error: %s", Addr(), layered.error().Message()));
  auto s = client_->StreamConn(std::move(*layered), parseVlessAddr(*metadata, SupportXUDP()));
  if (!s) co_return Fail(Errorf("%s connect error: %s", Addr(), s.error().Message()));
  co_return std::move(*s);
}

vless::DstAddr parseVlessAddr(const Metadata& metadata, bool xudp) {
  vless::DstAddr d;
  if (!metadata.Host.empty() || !metadata.DstIP) {
    d.AddrType = vless::AtypDomainName;
    const std::string& h = metadata.Host;
    d.Addr.assign(1 + h.size(), static_cast<uint8_t>(h.size()));
    std::copy(h.begin(), h.end(), d.Addr.begin() + 1);
  } else if (auto v4 = net::Unmap(*metadata.DstIP); v4.is_v4()) {
    d.AddrType = vless::AtypIPv4;
    auto b = v4.to_v4().to_bytes();
    d.Addr.assign(b.begin(), b.end());
  } else {
    d.AddrType = vless::AtypIPv6;
    auto b = metadata.DstIP->to_v6().to_bytes();
    d.Addr.assign(b.begin(), b.end());
  }
  uint16_t port = 0;
  const auto& p = metadata.DstPort;
  if (std::from_chars(p.data(), p.data() + p.size(), port).ec != std::errc{}) port = 0;
  d.Port = port;
  d.UDP = metadata.NetWork == constant::NetWork::UDP;
  d.Mux = d.UDP && xudp;
  return d;
}

Task<Result<PacketConnPtr>> Vless::ListenPacketContext(Context ctx, MetadataPtr metadata,
                                                       constant::DialOptions opts) {
  co_return co_await ListenPacketWithDialer(ctx, newDialer(*this, std::move(opts)), std::move(metadata));
}

Task<Result<PacketConnPtr>> Vless::ListenPacketWithDialer(Context ctx, DialerPtr dialer, MetadataPtr metadata) {
  if (!metadata->DstIP) {
    auto ip = co_await component::resolver::ResolveIP(ctx, metadata->Host);
    if (!ip) co_return Fail("can't resolve ip");
    metadata->DstIP = *ip;
  }
  // The XUDP and packet-address encodings are the VMess codec's; until it is here only the
  // plain framing is offered, and a session asking for another fails before dialing.
  if (SupportXUDP()) co_return Fail("new vless client error: xudp encoding is not available yet");
  if (packetAddr_) co_return Fail("new vless client error: packet-address encoding is not available yet");
  auto c = co_await dialer->DialContext(ctx, "tcp", Addr());
  if (!c) co_return Fail(Errorf("%s connect error: %s", Addr(), c.error().Message()));
  tcpKeepAlive(*c);
  connCloser closer(*c);
  auto s = co_await streamConn(ctx, *c, metadata);
  if (!s) co_return Fail(Errorf("new vless client error: %s", s.error().Message()));
  closer.Keep();
  co_return ListenPacketOnStreamConn(std::move(*s), std::move(metadata));
}

PacketConnPtr Vless::ListenPacketOnStreamConn(net::ConnPtr c, MetadataPtr metadata) {
  auto rAddr = metadata->UDPAddr();
  return newPacketConn(std::make_shared<vlessPacketConn>(std::move(c), rAddr.value_or(net::AddrPort{})), *this);
}

}  // namespace core::adapter::outbound
