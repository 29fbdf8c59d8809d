#include "core/adapter/outbound/socks5.hpp"

#include <array>
#include <cstring>

#include "core/adapter/outbound/proxy_dial.hpp"
#include "core/common/format/format.hpp"
#include "core/component/dialer/dialer.hpp"

namespace core::adapter::outbound {

namespace socks5 = transport::socks5;

Socks5::Socks5(BaseOption base, const Socks5Option& option, component::tls::ConfigPtr tlsConfig)
    : streamAdapter(std::move(base)),
      user_(option.UserName),
      pass_(option.Password),
      tls_(option.TLS),
      skipCertVerify_(option.SkipCertVerify),
      tlsConfig_(std::move(tlsConfig)) {}

Result<std::shared_ptr<Socks5>> NewSocks5(const Socks5Option& option) {
  component::tls::ConfigPtr tlsConfig;
  if (option.TLS) {
    auto cfg = newTLSConfig(option.Server, option.SkipCertVerify, option.Fingerprint);
    if (!cfg) return Fail(cfg.error());
    tlsConfig = std::move(*cfg);
  }
  auto base = serverBaseOption(option.Basic, option.Name, option.Server, option.Port, AdapterType::Socks5, option.UDP);
  return std::make_shared<Socks5>(std::move(base), option, std::move(tlsConfig));
}

std::optional<socks5::User> Socks5::user() const {
  if (user_.empty()) return std::nullopt;
  return socks5::User{user_, pass_};
}

Task<Result<net::ConnPtr>> Socks5::streamConn(Context ctx, net::ConnPtr c, MetadataPtr metadata) {
  if (tls_) {
    auto t = co_await clientTLS(ctx, c, *tlsConfig_, Addr());
    if (!t) co_return Fail(t.error());
    c = std::move(*t);
  }
  auto target = serializesSocksAddr(*metadata);
  if (!target) co_return Fail(target.error());
  auto bound = co_await socks5::ClientHandshake(ctx, *c, socks5::AddrView(*target), socks5::CmdConnect, user());
  if (!bound) co_return Fail(bound.error());
  co_return c;
}

Task<Result<PacketConnPtr>> Socks5::ListenPacketContext(Context ctx, MetadataPtr metadata, constant::DialOptions opts) {
  return listenPacket(ctx, std::move(metadata), std::move(opts));
}

namespace {

// Reads and drops whatever the server sends on the control connection; when the read ends, so
// does the association: both sockets close, and a read waiting on the packet connection fails.
Task<void> watchAssociation(net::ConnPtr control, net::PacketConnPtr udp) {
  std::array<uint8_t, 512> sink{};
  for (;;) {
    auto n = co_await control->Read(sink);
    if (!n) break;
  }
  (void)control->Close();
  (void)udp->Close();
}

// A plain function, so that the watcher's frame is made and handed over outside any coroutine.
[[gnu::noinline]] void startWatcher(net::ConnPtr control, net::PacketConnPtr udp) {
  common::task::Spawn(watchAssociation(std::move(control), std::move(udp)), "socks5 udp association");
}

}  // namespace

Task<Result<Socks5::association>> Socks5::associate(Context ctx, constant::DialOptions opts) {
  auto raw = co_await component::dialer::DialContext(ctx, "tcp", Addr(), DialOptions(std::move(opts)));
  if (!raw) co_return Fail(Errorf("%s connect error: %w", Addr(), raw.error()));
  connCloser closer(*raw);
  tcpKeepAlive(*raw);
  association a{*raw, {}};
  if (tls_) {
    auto t = co_await clientTLS(ctx, a.control, *tlsConfig_, Addr());
    if (!t) co_return Fail(t.error());
    a.control = std::move(*t);
  }
  // The request names the address the datagrams will come from, which is not known yet: the
  // zero address lets the server take them from this client's address (RFC 1928, section 6).
  // A destination in its place makes servers such as dante drop every datagram.
  static constexpr uint8_t anySource[] = {socks5::AtypIPv4, 0, 0, 0, 0, 0, 0};
  auto bound =
      co_await socks5::ClientHandshake(ctx, *a.control, socks5::AddrView(anySource), socks5::CmdUDPAssociate, user());
  if (!bound) co_return Fail(Errorf("client hanshake error: %w", bound.error()));

  auto relay = bound->UDPAddr();
  if (!relay) co_return Fail("invalid UDP bind address");
  if (relay->addr.is_unspecified()) {
    // The server relays on its own address: the one we reached it at.
    auto server = co_await resolveUDPAddr(ctx, "udp", Addr());
    if (!server) co_return Fail(server.error());
    relay->addr = server->addr;
  }
  a.relay = *relay;
  closer.Keep();
  co_return a;
}

Task<Result<PacketConnPtr>> Socks5::listenPacket(Context ctx, MetadataPtr metadata, constant::DialOptions opts) {
  (void)metadata;  // the association serves every destination of the session
  auto a = co_await associate(ctx, opts);
  if (!a) co_return Fail(a.error());
  auto udp = co_await component::dialer::ListenPacket(ctx, "udp", "", DialOptions(std::move(opts)));
  if (!udp) {
    (void)a->control->Close();
    co_return Fail(udp.error());
  }
  startWatcher(a->control, *udp);
  co_return newPacketConn(std::make_shared<socksPacketConn>(std::move(*udp), a->relay, a->control), *this);
}

Task<Result<std::pair<size_t, net::AddrPort>>> socksPacketConn::ReadFrom(std::span<uint8_t> buf) {
  const net::IP relayIP = net::Unmap(rAddr_.addr);
  for (;;) {
    auto r = co_await held_->ReadFrom(buf);
    if (!r) co_return Fail(r.error());
    auto [n, from] = *r;
    // Only the relay speaks for the association; anything else on this port is dropped.
    if (net::Unmap(from.addr) != relayIP || from.port != rAddr_.port) continue;

    auto d = socks5::DecodeUDPPacket(buf.first(n));
    if (!d) co_return Fail(d.error());
    auto src = d->Addr.UDPAddr();
    if (!src) co_return Fail("parse udp addr error");
    size_t size = d->Payload.size();
    std::memmove(buf.data(), d->Payload.data(), size);
    co_return std::pair{size, *src};
  }
}

Task<Result<size_t>> socksPacketConn::WriteTo(std::span<const uint8_t> buf, const net::AddrPort& to) {
  auto packet = socks5::EncodeUDPPacket(socks5::ParseAddrToSocksAddr(to), buf);
  if (!packet) co_return Fail(packet.error());
  auto n = co_await held_->WriteTo(*packet, rAddr_);
  if (!n) co_return Fail(n.error());
  co_return buf.size();
}

Status socksPacketConn::Close() {
  (void)tcpConn_->Close();
  return held_->Close();
}

}  // namespace core::adapter::outbound
