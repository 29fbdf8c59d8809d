/*
 * Turns a proxy entry into an adapter that speaks Shadowsocks, optionally behind a disguise
 * plugin. NewShadowSocks builds the cipher method and decodes the plugin options once, and the
 * adapter keeps the results for later connections. A stream to the server passes through
 * streamConn, which first lays the plugin over it and then opens the Shadowsocks stream to the
 * wanted destination. UDP takes one of two paths: native datagrams sent straight to the server, or
 * packets carried inside such a stream when uot_ is set.
 */
#include "core/adapter/outbound/shadowsocks.hpp"

#include <map>

#include "core/common/format/format.hpp"
#include "core/common/net/upstream.hpp"
#include "core/common/structure/structure.hpp"
#include "core/transport/shadowtls/shadowtls.hpp"
#include "core/transport/uot/uot.hpp"
#include "core/transport/v2ray-plugin/websocket.hpp"

namespace core::adapter::outbound {

namespace ss = transport::shadowsocks::method;
namespace socks5 = transport::socks5;

namespace {

// Settings of the v2ray-plugin entry. Mode has no default, so an entry that leaves it out fails at
// construction.
struct v2rayObfsOption {
  std::string Mode;
  std::string Host = std::string(kDefaultObfsHost);
  std::string Path;
  bool TLS = false;
  std::string Fingerprint;
  std::map<std::string, std::string> Headers;
  bool SkipCertVerify = false;
  bool Mux = true;
};
STRUCTURE_FIELDS(v2rayObfsOption, Field("mode,omitempty", &v2rayObfsOption::Mode),
                 Field("host,omitempty", &v2rayObfsOption::Host), Field("path,omitempty", &v2rayObfsOption::Path),
                 Field("tls,omitempty", &v2rayObfsOption::TLS),
                 Field("fingerprint,omitempty", &v2rayObfsOption::Fingerprint),
                 Field("headers,omitempty", &v2rayObfsOption::Headers),
                 Field("skip-cert-verify,omitempty", &v2rayObfsOption::SkipCertVerify),
                 Field("mux,omitempty", &v2rayObfsOption::Mux));

struct shadowTLSOption {
  std::string Password;
  std::string Host;
  std::string Fingerprint;
  std::string ClientFingerprint;
  bool SkipCertVerify = false;
  int32_t Version = 2;
};
STRUCTURE_FIELDS(shadowTLSOption, Field("password,omitempty", &shadowTLSOption::Password),
                 Field("host,omitempty", &shadowTLSOption::Host),
                 Field("fingerprint,omitempty", &shadowTLSOption::Fingerprint),
                 Field("client-fingerprint,omitempty", &shadowTLSOption::ClientFingerprint),
                 Field("skip-cert-verify,omitempty", &shadowTLSOption::SkipCertVerify),
                 Field("version,omitempty", &shadowTLSOption::Version));

// The destination that asks the server for UDP over this stream.
socks5::Addr uotDestination() {
  constexpr std::string_view host = transport::uot::kMagicAddress;
  // Wire form: one type byte, one length byte, the name without a terminator, then two port bytes,
  // hence 2 + size + 2.
  std::array<uint8_t, 2 + host.size() + 2> wire{socks5::AtypDomainName, static_cast<uint8_t>(host.size())};
  std::copy(host.begin(), host.end(), wire.begin() + 2);
  // The port goes in network byte order: 443 is 0x01BB, so the bytes are 1 and 187.
  wire[2 + host.size()] = 443 >> 8;
  wire[3 + host.size()] = 443 & 0xFF;
  return socks5::Addr(wire);
}

}  // namespace

ShadowSocks::ShadowSocks(BaseOption base, ss::MethodPtr method, const ShadowSocksOption& option, ssPlugin plugin)
    : streamAdapter(std::move(base)), method_(std::move(method)), uot_(option.UDPOverTCP), plugin_(std::move(plugin)) {}

// The disguise layer between the server connection and the Shadowsocks stream.
Task<Result<net::ConnPtr>> ShadowSocks::pluginConn(Context ctx, net::ConnPtr c) {
  // obfsMode alone selects the layer. An empty mode matches no branch, and the connection comes
  // back unchanged.
  if (plugin_.obfsMode == "shadow-tls")
    co_return co_await transport::shadowtls::NewShadowTLS(ctx, std::move(c), plugin_.shadowTLS);
  if (plugin_.obfsMode == "tls" || plugin_.obfsMode == "http")
    co_return simpleObfsConn(std::move(c), plugin_.obfs, Addr());
  if (plugin_.obfsMode == "websocket") {
    auto ws = co_await transport::v2ray_plugin::NewV2rayObfs(std::move(c), plugin_.v2ray);
    if (!ws) co_return Fail(Errorf("%s connect error: %w", Addr(), ws.error()));
    co_return *ws;
  }
  co_return c;
}

Result<std::shared_ptr<ShadowSocks>> NewShadowSocks(const ShadowSocksOption& option) {
  auto base =
      serverBaseOption(option.Basic, option.Name, option.Server, option.Port, AdapterType::Shadowsocks, option.UDP);
  const std::string addr = base.Addr;
  // The method is built first, so a bad cipher or key is reported before the plugin options are
  // looked at.
  auto method = ss::NewMethod(option.Cipher, option.Password);
  if (!method) return Fail(Errorf("ss %s initialize error: %w", addr, method.error()));

  ssPlugin plugin;
  common::structure::Decoder decoder(common::structure::DecoderOption{.TagKey = "obfs", .WeakTyping = true});
  if (option.Plugin == "obfs") {
    simpleObfsOption opts;
    if (auto st = decoder.Decode(option.PluginOpts, &opts); !st) {
      return Fail(Errorf("ss %s initialize obfs error: %w", addr, st.error()));
    }
    // A missing mode leaves Mode empty and is refused here too, with nothing after the colon of
    // the message.
    if (opts.Mode != "tls" && opts.Mode != "http") return Fail(Errorf("ss %s obfs mode error: %s", addr, opts.Mode));
    plugin.obfsMode = opts.Mode;
    plugin.obfs = opts;
  }
  if (option.Plugin == "v2ray-plugin") {
    v2rayObfsOption opts;
    if (auto st = decoder.Decode(option.PluginOpts, &opts); !st) {
      return Fail(Errorf("ss %s initialize v2ray-plugin error: %w", addr, st.error()));
    }
    if (opts.Mode != "websocket") return Fail(Errorf("ss %s obfs mode error: %s", addr, opts.Mode));
    // This string is the selector that pluginConn compares, so the spelling must match in both
    // places.
    plugin.obfsMode = "websocket";
    plugin.v2ray = {.Host = opts.Host,
                    .Path = opts.Path,
                    .Headers = opts.Headers,
                    .Fingerprint = opts.Fingerprint,
                    .Mux = opts.Mux};
    // The skip-cert-verify setting is carried over only together with TLS; without TLS both fields
    // keep the defaults of the plugin's option record.
    if (opts.TLS) {
      plugin.v2ray.TLS = true;
      plugin.v2ray.SkipCertVerify = opts.SkipCertVerify;
    }
  }
  if (option.Plugin == "shadow-tls") {
    shadowTLSOption opts;
    if (auto st = decoder.Decode(option.PluginOpts, &opts); !st) {
      return Fail(Errorf("ss %s initialize shadow-tls-plugin error: %w", addr, st.error()));
    }
    // Version and password are passed on unchecked: version 7, or an empty password with version
    // 2, still builds an adapter, and the error appears when a stream is opened.
    plugin.obfsMode = "shadow-tls";
    plugin.shadowTLS = {.Password = opts.Password,
                        .Host = opts.Host,
                        .Fingerprint = opts.Fingerprint,
                        .ClientFingerprint = opts.ClientFingerprint,
                        .SkipCertVerify = opts.SkipCertVerify,
                        .Version = opts.Version};
  }
  return std::make_shared<ShadowSocks>(std::move(base), std::move(*method), option, std::move(plugin));
}

Task<Result<net::ConnPtr>> ShadowSocks::streamConn(Context ctx, net::ConnPtr c, MetadataPtr metadata) {
  // The plugin layer must come first: the Shadowsocks request has to travel inside the disguise,
  // not ahead of it.
  auto layered = co_await pluginConn(ctx, std::move(c));
  if (!layered) co_return Fail(layered.error());
  c = std::move(*layered);
  socks5::Addr dest;
  if (metadata->NetWork == constant::NetWork::UDP && uot_) {
    dest = uotDestination();
  } else {
    auto wire = serializesSocksAddr(*metadata);
    if (!wire) co_return Fail(wire.error());
    dest = socks5::Addr(*wire);
  }
  // A connection that still owes its own opening bytes (TCP Fast Open) sends the request with
  // the first payload; otherwise the request goes out now.
  if (net::NeedHandshake(c)) co_return method_->DialEarlyConn(std::move(c), dest);
  co_return co_await method_->DialConn(std::move(c), dest);
}

Task<Result<PacketConnPtr>> ShadowSocks::ListenPacketContext(Context ctx, MetadataPtr metadata,
                                                             constant::DialOptions opts) {
  co_return co_await ListenPacketWithDialer(ctx, newDialer(*this, std::move(opts)), std::move(metadata));
}

Task<Result<PacketConnPtr>> ShadowSocks::ListenPacketWithDialer(Context ctx, DialerPtr dialer, MetadataPtr metadata) {
  // With UDP over TCP the packet connection is a stream underneath. Marking a copy of the metadata
  // as UDP makes streamConn choose the magic destination, while the caller's record stays as it
  // was.
  if (uot_) {
    auto udpMeta = std::make_shared<Metadata>(*metadata);
    udpMeta->NetWork = constant::NetWork::UDP;
    auto c = co_await DialContextWithDialer(ctx, dialer, udpMeta);
    if (!c) co_return Fail(c.error());
    co_return newPacketConn(std::make_shared<transport::uot::ClientConn>(*c), *this);
  }
  // On the native path the server is resolved first, because both the socket and the method need
  // its address. The plugin is not applied to these datagrams.
  auto server = co_await resolveUDPAddrWithPrefer(ctx, "udp", Addr(), Prefer());
  if (!server) co_return Fail(server.error());
  auto pc = co_await dialer->ListenPacket(ctx, "udp", "", *server);
  if (!pc) co_return Fail(pc.error());
  co_return newPacketConn(method_->DialPacketConn(*pc, *server), *this);
}

Task<Result<PacketConnPtr>> ShadowSocks::ListenPacketOnStreamConn(net::ConnPtr c, MetadataPtr metadata) {
  if (!uot_) co_return Fail(errNoSupport());
  auto udpMeta = std::make_shared<Metadata>(*metadata);
  udpMeta->NetWork = constant::NetWork::UDP;
  // No context is passed in, so the handshake runs under the background one and the caller cannot
  // cancel it that way.
  auto s = co_await streamConn(Context::Background(), std::move(c), udpMeta);
  if (!s) co_return Fail(s.error());
  co_return newPacketConn(std::make_shared<transport::uot::ClientConn>(*s), *this);
}

}  // namespace core::adapter::outbound
