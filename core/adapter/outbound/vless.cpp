/*
 * Builds VLESS adapters from options and turns connections to the proxy server into VLESS streams
 * or packet connections. NewVless settles the flow, the UDP encoding and the gRPC TLS config
 * before the constructor runs. A dial then takes one of two paths: streamConn layers TLS and a
 * transport over a connection it is handed, while onTunnel opens a stream on the shared gRPC
 * transport. Both end in client_->StreamConn with an address from parseVlessAddr. UDP resolves its
 * destination first, opens the stream for udpTarget's metadata and then wraps it in
 * ListenPacketOnStreamConn.
 */
#include "core/adapter/outbound/vless.hpp"

#include <charconv>

#include "core/adapter/outbound/vless_packet.hpp"
#include "core/common/format/format.hpp"
#include "core/common/net/addr.hpp"
#include "core/component/resolver/resolver.hpp"
#include "core/component/tls/handshake.hpp"
#include "core/adapter/outbound/vmess.hpp"
#include "core/common/convert/convert.hpp"
#include "core/component/http/http.hpp"
#include "core/transport/vless/record.hpp"
#include "core/transport/vmess/h2.hpp"
#include "core/transport/vmess/http.hpp"
#include "core/transport/vmess/websocket.hpp"
#include "core/transport/vmess/packetaddr.hpp"
#include "core/transport/vmess/xudp.hpp"

namespace core::adapter::outbound {

namespace vless = transport::vless;
namespace tls = component::tls;
namespace vmess = transport::vmess;
namespace gun = transport::gun;

namespace {

// A UDP session needs its destination's address: the name is resolved once, into metadata.
Task<Status> resolveDestination(Context ctx, MetadataPtr metadata) {
  // An address already present is kept and no lookup runs. Otherwise the result goes into the
  // object shared with the caller, because ListenPacketOnStreamConn later takes the peer address
  // from that same metadata.
  if (metadata->DstIP) co_return Status{};
  auto ip = co_await component::resolver::ResolveIP(ctx, metadata->Host);
  if (!ip) co_return Fail("can't resolve ip");
  metadata->DstIP = *ip;
  co_return Status{};
}

// Matches the whole string, so NewVless cuts a configured flow to 16 characters before asking.
bool isFlow(const std::string& f) { return f == vless::XRO || f == vless::XRD || f == vless::XRS || f == vless::XRV; }

}  // namespace

Vless::Vless(BaseOption base, VlessOption option, vless::ClientPtr client, bool packetAddr, tls::ConfigPtr gunTLSConfig)
    : streamAdapter(std::move(base)),
      option_(std::move(option)),
      client_(std::move(client)),
      packetAddr_(packetAddr),
      gunTLSConfig_(std::move(gunTLSConfig)) {
  // Without a gRPC TLS config transport_ stays null, and that null is what sends DialContext and
  // ListenPacketContext down the path that layers a connection per call.
  if (!gunTLSConfig_) return;
  // Reads the members, not the constructor's parameters, which the initializer list has already
  // moved from.
  gunConfig_ = gun::Config{.ServiceName = option_.GrpcOpts.GrpcServiceName,
                           .Host = gunTLSConfig_->ServerName,
                           .ClientFingerprint = option_.ClientFingerprint};
  transport_ = gun::NewHTTP2Client(grpcDialFunc(*this), *gunTLSConfig_, option_.ClientFingerprint);
}

Result<std::shared_ptr<Vless>> NewVless(const VlessOption& option) {
  std::optional<vless::Addons> addons;
  // A flow is ignored with "ws" or when shorter than 16 characters, and addons then stays empty. A
  // longer one counts by its first 16 characters: "xtls-rprx-vision-udp443" is taken as
  // "xtls-rprx-vision".
  if (option.Network != "ws" && option.Flow.size() >= 16) {
    std::string flow = option.Flow.substr(0, 16);
    if (!isFlow(flow)) return Fail(Errorf("unsupported xtls flow type: %s", flow));
    addons = vless::Addons{.Flow = flow};
  }
  bool packetAddr = option.PacketAddr;
  bool xudp = option.XUDP;
  // The encoding string wins over both flags: "packetaddr" with XUDP set still gives
  // packet-address and no XUDP. With neither that string nor PacketAddr, XUDP is turned on even if
  // the option says false. PacketAddr with some other encoding string keeps the configured XUDP
  // value.
  if (option.PacketEncoding == "packetaddr" || option.PacketEncoding == "packet") {
    packetAddr = true;
    xudp = false;
  } else if (!packetAddr) {
    xudp = true;
  }
  // The parsed value is thrown away; parsing here makes a bad fingerprint fail when the adapter is
  // built, not at the first dial that needs a TLS config.
  if (!option.Fingerprint.empty()) {
    if (auto pin = tls::convertFingerprint(option.Fingerprint); !pin) return Fail(pin.error());
  }
  auto base = serverBaseOption(option.Basic, option.Name, option.Server, option.Port, AdapterType::Vless, option.UDP);
  base.XUDP = xudp;
  VlessOption o = option;
  // A reserved documentation name stands in when no HTTP/2 host is configured.
  if (o.Network == "h2" && o.HTTP2Opts.Host.empty()) o.HTTP2Opts.Host.push_back("www.example.com");
  tls::ConfigPtr gunTLSConfig;
  // One config serves both the shared transport made in the constructor and the single-connection
  // gRPC case in streamConn, so it is built before either exists. An empty ServerName falls back
  // to the host part of the address.
  if (o.Network == "grpc") {
    std::string serverName = o.ServerName;
    if (serverName.empty()) {
      auto hp = net::SplitHostPort(base.Addr);
      serverName = hp ? hp->first : o.Server;
    }
    auto cfg = tls::NewClientConfig(serverName, o.SkipCertVerify, o.Fingerprint);
    if (!cfg) return Fail(cfg.error());
    gunTLSConfig = std::move(*cfg);
  }
  auto client = vless::NewClient(option.UUID, std::move(addons), option.FlowShow);
  return std::make_shared<Vless>(std::move(base), std::move(o), std::move(client), packetAddr, std::move(gunTLSConfig));
}

std::string Vless::host() const {
  auto hp = net::SplitHostPort(Addr());
  return hp ? hp->first : option_.Server;
}

Task<Result<net::ConnPtr>> Vless::streamTLSOrXTLSConn(Context ctx, net::ConnPtr c, bool http2) {
  const auto& addons = client_->addons();
  // Runs before the TLS flag is looked at, so a flow other than Vision is refused even with TLS
  // off. An HTTP/2 connection passes this check whatever its flow.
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
  // The record wrapper has to be in place before this handshake: bytes that TLS had already
  // buffered from the bare connection could not be handed back to Vision later.
  auto t = co_await tls::HandshakeClient(ctx, std::move(c), **cfg, option_.ClientFingerprint);
  if (!t) co_return Fail(t.error());
  co_return net::ConnPtr(std::move(*t));
}

// Moves c inward through each layer. A failure returns just the error, so closing the underlying
// connection stays with the caller, as the closer in ListenPacketWithDialer shows.
Task<Result<net::ConnPtr>> Vless::streamConn(Context ctx, net::ConnPtr c, MetadataPtr metadata) {
  Result<net::ConnPtr> layered = Fail("no layer");
  const std::string& network = option_.Network;
  if (network == "ws") {
    layered = co_await streamWebsocket(std::move(c));
  } else if (network == "h2") {
    layered = co_await streamTLSOrXTLSConn(ctx, std::move(c), true);
    if (layered)
      layered =
          vmess::StreamH2Conn(std::move(*layered), {.Hosts = option_.HTTP2Opts.Host, .Path = option_.HTTP2Opts.Path});
  } else if (network == "grpc") {
    // Reached when dial options rule out the shared transport. The pointer is set because NewVless
    // builds the config for this network, and the layer receives that config itself, so no
    // separate TLS step comes first.
    layered = gun::StreamGunWithConn(std::move(c), *gunTLSConfig_, gunConfig_);
  } else if (network == "http") {
    layered = co_await streamTLSOrXTLSConn(ctx, std::move(c), false);
    if (layered) {
      layered = vmess::StreamHTTPConn(std::move(*layered), {.Method = option_.HTTPOpts.Method,
                                                            .Host = host(),
                                                            .Path = option_.HTTPOpts.Path,
                                                            .Headers = option_.HTTPOpts.Headers});
    }
  } else {
    // An empty or unrecognised network also lands here without an error: TLS if enabled, then
    // VLESS straight on top.
    layered = co_await streamTLSOrXTLSConn(ctx, std::move(c), false);
  }
  if (!layered) co_return Fail(Errorf("%s connect error: %s", Addr(), layered.error().Message()));
  // The XUDP choice sets Mux in the request here and selects the packet encoding in
  // ListenPacketOnStreamConn; the two must agree, or the server would expect other framing than it
  // gets.
  auto s = client_->StreamConn(std::move(*layered), parseVlessAddr(*metadata, SupportXUDP()));
  if (!s) co_return Fail(Errorf("%s connect error: %s", Addr(), s.error().Message()));
  co_return std::move(*s);
}

Task<Result<net::ConnPtr>> Vless::streamWebsocket(net::ConnPtr c) {
  const auto& ws = option_.WSOpts;
  auto hp = net::SplitHostPort(Addr());
  vmess::WebsocketConfig cfg{
      .Host = hp ? hp->first : option_.Server,
      .Port = hp ? hp->second : std::to_string(option_.Port),
      .Path = ws.Path,
      .MaxEarlyData = ws.MaxEarlyData,
      .EarlyDataHeaderName = ws.EarlyDataHeaderName,
      .ClientFingerprint = option_.ClientFingerprint,
  };
  // Names are put in canonical form first, so the lookups of "Host" and "User-Agent" below also
  // find a configured "host" or "user-agent". Names differing only in case share one entry, and
  // the last one visited wins.
  for (const auto& [name, value] : ws.Headers) cfg.Headers[component::http::CanonicalHeaderKey(name)] = {value};
  auto hostHeader = cfg.Headers.find("Host");
  if (option_.TLS) {
    // Without a ServerName, a configured Host header comes before the server's address: connecting
    // to b.test with Host a.test uses a.test as the TLS name.
    std::string serverName = !option_.ServerName.empty()                                      ? option_.ServerName
                             : hostHeader != cfg.Headers.end() && !hostHeader->second.empty() ? hostHeader->second[0]
                                                                                              : cfg.Host;
    auto t = tls::NewClientConfig(std::move(serverName), option_.SkipCertVerify, option_.Fingerprint, {"http/1.1"});
    if (!t) co_return Fail(t.error());
    cfg.TLS = true;
    cfg.TLSConfig = **t;
  } else if (hostHeader == cfg.Headers.end()) {
    // A plain WebSocket carries a made-up host and a browser's user agent unless told otherwise.
    cfg.Headers["Host"] = {common::convert::RandHost()};
    // Sits inside the branch for a missing Host, so configuring a Host also stops the default user
    // agent from being added.
    if (!cfg.Headers.contains("User-Agent")) cfg.Headers["User-Agent"] = {common::convert::RandomBrowserAgent()};
  }
  co_return co_await vmess::StreamWebsocketConn(std::move(c), cfg);
}

Result<net::ConnPtr> Vless::onTunnel(net::ConnPtr tunnel, const Metadata& metadata) {
  // Passes a copy of the pointer, which leaves a handle for closing the tunnel if the request
  // can't be set up; callers receive just the error.
  auto s = client_->StreamConn(tunnel, parseVlessAddr(metadata, SupportXUDP()));
  if (!s) (void)tunnel->Close();
  return s;
}

Task<Result<ConnPtr>> Vless::DialContext(Context ctx, MetadataPtr metadata, constant::DialOptions opts) {
  // Dial options belong to one call while transport_ is shared between calls, so any option sends
  // the dial to the base class, as does every network but gRPC.
  if (!transport_ || !opts.empty())
    co_return co_await streamAdapter::DialContext(ctx, std::move(metadata), std::move(opts));
  auto s = onTunnel(gun::StreamGunWithTransport(transport_, gunConfig_), *metadata);
  if (!s) co_return Fail(s.error());
  co_return NewConn(std::move(*s), *this);
}

vless::DstAddr parseVlessAddr(const Metadata& metadata, bool xudp) {
  vless::DstAddr d;
  // A name takes precedence even when an address is known too, which leaves resolving it to the
  // server. udpTarget relies on this order.
  if (!metadata.Host.empty() || !metadata.DstIP) {
    d.AddrType = vless::AtypDomainName;
    const std::string& h = metadata.Host;
    // Fills the whole buffer with the length, then overwrites all but the first byte: "a.test"
    // becomes 6 followed by its six characters. The length has one byte, so it can express at most
    // 255.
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
  // Text without a leading number or beyond 16 bits, such as "70000", gives port 0 and no error.
  if (std::from_chars(p.data(), p.data() + p.size(), port).ec != std::errc{}) port = 0;
  d.Port = port;
  d.UDP = metadata.NetWork == constant::NetWork::UDP;
  d.Mux = d.UDP && xudp;
  return d;
}

Task<Result<PacketConnPtr>> Vless::ListenPacketContext(Context ctx, MetadataPtr metadata, constant::DialOptions opts) {
  if (!transport_ || !opts.empty()) {
    co_return co_await ListenPacketWithDialer(ctx, newDialer(*this, std::move(opts)), std::move(metadata));
  }
  // Resolving first means a failed lookup opens no tunnel.
  if (auto st = co_await resolveDestination(ctx, metadata); !st) co_return Fail(st.error());
  auto s = onTunnel(gun::StreamGunWithTransport(transport_, gunConfig_), *udpTarget(metadata));
  if (!s) co_return Fail(Errorf("new vless client error: %s", s.error().Message()));
  // Takes the original metadata, not udpTarget's result: the packet layer needs the real source
  // and destination, not the marker.
  co_return ListenPacketOnStreamConn(std::move(*s), std::move(metadata));
}

Task<Result<PacketConnPtr>> Vless::ListenPacketWithDialer(Context ctx, DialerPtr dialer, MetadataPtr metadata) {
  if (auto st = co_await resolveDestination(ctx, metadata); !st) co_return Fail(st.error());
  auto c = co_await dialer->DialContext(ctx, "tcp", Addr());
  if (!c) co_return Fail(Errorf("%s connect error: %s", Addr(), c.error().Message()));
  tcpKeepAlive(*c);
  // Covers the failure return below. Keep ends that once the stream exists, because the packet
  // connection then owns the connection; this is also why *c is copied into streamConn and not
  // moved.
  connCloser closer(*c);
  auto s = co_await streamConn(ctx, *c, udpTarget(metadata));
  if (!s) co_return Fail(Errorf("new vless client error: %s", s.error().Message()));
  closer.Keep();
  co_return ListenPacketOnStreamConn(std::move(*s), std::move(metadata));
}

MetadataPtr Vless::udpTarget(MetadataPtr metadata) const {
  // With packet-address (and no XUDP) the stream goes to the encoding's marker destination;
  // each datagram then names its own.
  if (SupportXUDP() || !packetAddr_) return metadata;
  // Changes a copy, since the caller still needs the real destination afterwards. DstIP may remain
  // set in it, as parseVlessAddr looks at Host first.
  auto m = std::make_shared<Metadata>(*metadata);
  m->Host = std::string(vmess::PacketAddrHost);
  m->DstPort = std::to_string(vmess::PacketAddrPort);
  return m;
}

PacketConnPtr Vless::ListenPacketOnStreamConn(net::ConnPtr c, MetadataPtr metadata) {
  net::PacketConnPtr pc;
  if (SupportXUDP()) {
    pc = std::make_shared<threadSafePacketConn>(
        vmess::NewXUDPConn(std::move(c), vmess::NewGlobalID(metadata->SourceAddress())));
  } else {
    // c is copied because the packet-address branch needs the stream a second time. Metadata
    // without a usable address yields an empty peer address.
    auto plain = std::make_shared<vlessPacketConn>(c, metadata->UDPAddr().value_or(net::AddrPort{}));
    if (packetAddr_) {
      // From the outside in, a datagram passes the packet-address encoding, the message-stream
      // view and the length framing before it reaches c.
      auto stream = std::make_shared<datagramStream>(std::move(plain), std::move(c));
      pc = std::make_shared<threadSafePacketConn>(vmess::NewPacketAddrConn(std::move(stream)));
    } else {
      pc = std::move(plain);
    }
  }
  return newPacketConn(std::move(pc), *this);
}

}  // namespace core::adapter::outbound
