#include "core/adapter/outbound/vmess.hpp"

#include <algorithm>
#include <cctype>

#include "core/common/format/format.hpp"
#include "core/component/dialer/dialer.hpp"
#include "core/component/resolver/resolver.hpp"
#include "core/transport/vmess/packetaddr.hpp"
#include "core/transport/vmess/xudp.hpp"

namespace core::adapter::outbound {

namespace vmess = transport::vmess;
namespace socks5 = transport::socks5;

namespace {

std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

}  // namespace

Task<Result<size_t>> threadSafePacketConn::WriteTo(std::span<const uint8_t> buf, const net::AddrPort& to) {
  co_await access_.Lock();
  vmess::WriteLockGuard u{access_};
  co_return co_await PacketConn_->WriteTo(buf, to);
}

Task<Result<std::pair<size_t, net::AddrPort>>> vmessPacketConn::ReadFrom(std::span<uint8_t> buf) {
  auto n = co_await Conn_->Read(buf);
  if (!n) co_return Fail(n.error());
  co_return std::pair{*n, rAddr_};
}

Task<Result<size_t>> vmessPacketConn::WriteTo(std::span<const uint8_t> buf, const net::AddrPort& to) {
  if (net::Unmap(to.addr) != net::Unmap(rAddr_.addr) || to.port != rAddr_.port) {
    co_return Fail("udp packet dropped due to mismatched remote address");
  }
  co_await access_.Lock();
  vmess::WriteLockGuard u{access_};
  co_return co_await Conn_->Write(buf);
}

Vmess::Vmess(BaseOption base, VmessOption option, std::shared_ptr<const vmess::Client> client, tls::ConfigPtr tlsConfig)
    : streamAdapter(std::move(base)), option_(std::move(option)), client_(std::move(client)), tlsConfig_(std::move(tlsConfig)) {}

Result<std::shared_ptr<Vmess>> NewVmess(const VmessOption& in) {
  VmessOption option = in;
  auto client = vmess::Client::New({.UserID = option.UUID,
                                    .Security = lower(option.Cipher),
                                    .AlterID = option.AlterID,
                                    .GlobalPadding = option.GlobalPadding,
                                    .AuthenticatedLength = option.AuthenticatedLength});
  if (!client) return Fail(client.error());
  if (option.PacketEncoding == "xudp") {
    option.XUDP = true;
  } else if (option.PacketEncoding == "packet" || option.PacketEncoding == "packetaddr") {
    option.PacketAddr = true;
  }
  if (option.XUDP) option.PacketAddr = false;
  if (option.Network == "h2" || option.Network == "grpc") option.TLS = true;
  auto base = serverBaseOption(option.Basic, option.Name, option.Server, option.Port, AdapterType::Vmess, option.UDP);
  base.XUDP = option.XUDP;
  tls::ConfigPtr tlsConfig;
  if (option.TLS) {
    std::string sni = option.ServerName.empty() ? option.Server : option.ServerName;
    auto cfg = newTLSConfig(sni, option.SkipCertVerify, option.Fingerprint);
    if (!cfg) return Fail(cfg.error());
    tlsConfig = std::move(*cfg);
  }
  return std::make_shared<Vmess>(std::move(base), std::move(option), std::move(*client), std::move(tlsConfig));
}

Task<Result<net::ConnPtr>> Vmess::streamConn(Context ctx, net::ConnPtr c, MetadataPtr metadata) {
  const std::string& network = option_.Network;
  if (network == "ws" || network == "h2" || network == "http" || network == "grpc") {
    // The stream transports plug in here; until then such a proxy cannot be reached.
    co_return Fail(Errorf("vmess: transport %s is not available yet", network));
  }
  if (option_.TLS) {
    auto t = co_await clientTLS(ctx, c, *tlsConfig_, Addr());
    if (!t) co_return Fail(t.error());
    c = std::move(*t);
  }
  bool early = net::NeedHandshake(c);
  uint8_t command = vmess::CommandTCP;
  socks5::Addr target;
  if (metadata->NetWork == constant::NetWork::UDP) {
    command = option_.XUDP ? vmess::CommandMux : vmess::CommandUDP;
  }
  if (command != vmess::CommandMux) {
    auto t = serializesSocksAddr(*metadata);
    if (!t) co_return Fail(t.error());
    target = socks5::Addr(*t);
  }
  auto v = co_await client_->DialConn(c, command, target, early);
  if (!v) co_return Fail(v.error());
  co_return net::ConnPtr(std::move(*v));
}

Task<Result<MetadataPtr>> Vmess::udpTarget(Context ctx, MetadataPtr metadata) const {
  if (!metadata->Resolved()) {
    auto ip = co_await component::resolver::ResolveIPWithResolver(ctx, metadata->Host, nullptr);
    if (!ip) co_return Fail("can't resolve ip");
    metadata->DstIP = *ip;
  }
  if (!option_.PacketAddr) co_return metadata;
  auto m = std::make_shared<Metadata>(*metadata);
  m->Host = std::string(vmess::PacketAddrHost);
  m->DstPort = std::to_string(vmess::PacketAddrPort);
  co_return m;
}

Task<Result<PacketConnPtr>> Vmess::ListenPacketContext(Context ctx, MetadataPtr metadata, constant::DialOptions opts) {
  auto dialer = newDialer(*this, std::move(opts));
  co_return co_await ListenPacketWithDialer(ctx, dialer, std::move(metadata));
}

Task<Result<PacketConnPtr>> Vmess::ListenPacketWithDialer(Context ctx, DialerPtr dialer, MetadataPtr metadata) {
  auto original = metadata;
  auto target = co_await udpTarget(ctx, metadata);
  if (!target) co_return Fail(target.error());
  auto raw = co_await dialer->DialContext(ctx, "tcp", Addr());
  if (!raw) co_return Fail(Errorf("%s connect error: %s", Addr(), raw.error()));
  connCloser closer(*raw);
  tcpKeepAlive(*raw);
  auto c = co_await streamConn(ctx, *raw, *target);
  if (!c) co_return Fail(Errorf("new vmess client error: %v", c.error()));
  closer.Keep();
  co_return ListenPacketOnStreamConn(std::move(*c), *original);
}

PacketConnPtr Vmess::ListenPacketOnStreamConn(net::ConnPtr c, const Metadata& metadata) const {
  net::PacketConnPtr pc;
  if (option_.PacketAddr) {
    pc = std::make_shared<threadSafePacketConn>(vmess::NewPacketAddrConn(std::move(c)));
  } else if (option_.XUDP) {
    pc = std::make_shared<threadSafePacketConn>(vmess::NewXUDPConn(std::move(c), vmess::NewGlobalID(metadata.SourceAddress())));
  } else {
    pc = std::make_shared<vmessPacketConn>(std::move(c), metadata.UDPAddr().value_or(net::AddrPort{}));
  }
  return newPacketConn(std::move(pc), *this);
}

}  // namespace core::adapter::outbound
