#include "core/adapter/outbound/vmess.hpp"

#include <algorithm>
#include <cctype>

#include "core/common/format/format.hpp"
#include "core/component/dialer/dialer.hpp"
#include "core/component/http/http.hpp"
#include "core/component/resolver/resolver.hpp"
#include "core/transport/vmess/h2.hpp"
#include "core/transport/vmess/http.hpp"
#include "core/transport/vmess/tls.hpp"
#include "core/transport/vmess/websocket.hpp"
#include "core/transport/vmess/packetaddr.hpp"
#include "core/transport/vmess/xudp.hpp"

// g++ 12 wrongly reports Asio's coroutine frame allocator as mismatched in this file's coroutines.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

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
  co_return co_await pc_->WriteTo(buf, to);
}

// The shared gRPC transport's dial: a TCP connection to the server with the adapter's options.
Task<Result<net::ConnPtr>> dialServerForGun(std::weak_ptr<Vmess> self) {
  auto me = self.lock();
  if (!me) co_return Fail("vmess: proxy is gone");
  auto c = co_await component::dialer::DialContext(Context::Background(), "tcp", me->Addr(), me->DialOptions({}));
  if (!c) co_return Fail(Errorf("%s connect error: %s", me->Addr(), c.error().Message()));
  tcpKeepAlive(*c);
  co_return std::move(*c);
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

Vmess::Vmess(BaseOption base, VmessOption option, std::shared_ptr<const vmess::Client> client)
    : streamAdapter(std::move(base)), option_(std::move(option)), client_(std::move(client)) {}

std::string Vmess::host() const {
  auto hp = net::SplitHostPort(Addr());
  return hp ? hp->first : option_.Server;
}

std::string Vmess::serverName() const { return option_.ServerName.empty() ? host() : option_.ServerName; }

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
  if (!option.Fingerprint.empty()) {
    if (auto pin = tls::convertFingerprint(option.Fingerprint); !pin) return Fail(pin.error());
  }
  // A reserved documentation name stands in when no HTTP/2 host is configured.
  if (option.Network == "h2" && option.HTTP2Opts.Host.empty()) option.HTTP2Opts.Host.push_back("www.example.com");
  auto base = serverBaseOption(option.Basic, option.Name, option.Server, option.Port, AdapterType::Vmess, option.UDP);
  base.XUDP = option.XUDP;
  auto v = std::make_shared<Vmess>(std::move(base), std::move(option), std::move(*client));
  if (v->option_.Network == "grpc") {
    v->gunConfig_ = {.ServiceName = v->option_.GrpcOpts.GrpcServiceName,
                     .Host = v->serverName(),
                     .ClientFingerprint = v->option_.ClientFingerprint};
    auto cfg = std::make_shared<tls::Config>();
    cfg->ServerName = v->serverName();
    cfg->InsecureSkipVerify = v->option_.SkipCertVerify;
    if (!v->option_.Fingerprint.empty()) {
      auto pinned = tls::GetSpecifiedFingerprintTLSConfig(cfg, v->option_.Fingerprint);
      if (!pinned) return Fail(pinned.error());
      cfg = *pinned;
    }
    v->gunTLSConfig_ = *cfg;
    std::weak_ptr<Vmess> self = v;
    auto dial = [self](Context, std::string, std::string) { return dialServerForGun(self); };
    v->transport_ = transport::gun::NewHTTP2Client(dial, v->gunTLSConfig_, v->option_.ClientFingerprint);
  }
  return v;
}

Task<Result<ConnPtr>> Vmess::DialContext(Context ctx, MetadataPtr metadata, constant::DialOptions opts) {
  if (!transport_ || !opts.empty())
    co_return co_await streamAdapter::DialContext(ctx, std::move(metadata), std::move(opts));
  auto tunnel = transport::gun::StreamGunWithTransport(transport_, gunConfig_);
  auto t = serializesSocksAddr(*metadata);
  if (!t) {
    (void)tunnel->Close();
    co_return Fail(t.error());
  }
  auto v = co_await client_->DialConn(tunnel, vmess::CommandTCP, socks5::Addr(*t), false);
  if (!v) {
    (void)tunnel->Close();
    co_return Fail(v.error());
  }
  co_return NewConn(std::move(*v), *this);
}

Task<Result<net::ConnPtr>> Vmess::streamConn(Context ctx, net::ConnPtr c, MetadataPtr metadata) {
  (void)ctx;  // every layer below keeps its own time limit
  const std::string& network = option_.Network;
  vmess::TLSConfig tlsOpts{.Host = serverName(),
                           .SkipCertVerify = option_.SkipCertVerify,
                           .FingerPrint = option_.Fingerprint,
                           .ClientFingerprint = option_.ClientFingerprint};
  if (network == "h2") {
    tlsOpts.NextProtos = {"h2"};
    auto t = co_await vmess::StreamTLSConn(std::move(c), tlsOpts);
    if (!t) co_return Fail(t.error());
    auto h = vmess::StreamH2Conn(std::move(*t), {.Hosts = option_.HTTP2Opts.Host, .Path = option_.HTTP2Opts.Path});
    if (!h) co_return Fail(h.error());
    c = std::move(*h);
  } else if (network == "ws") {
    auto hp = net::SplitHostPort(Addr());
    vmess::WebsocketConfig cfg;
    cfg.Host = hp ? hp->first : option_.Server;
    cfg.Port = hp ? hp->second : std::to_string(option_.Port);
    cfg.Path = option_.WSOpts.Path;
    cfg.MaxEarlyData = option_.WSOpts.MaxEarlyData;
    cfg.EarlyDataHeaderName = option_.WSOpts.EarlyDataHeaderName;
    cfg.ClientFingerprint = option_.ClientFingerprint;
    for (const auto& [k, val] : option_.WSOpts.Headers) cfg.Headers[component::http::CanonicalHeaderKey(k)] = {val};
    if (option_.TLS) {
      cfg.TLS = true;
      cfg.TLSConfig.ServerName = cfg.Host;
      cfg.TLSConfig.InsecureSkipVerify = option_.SkipCertVerify;
      cfg.TLSConfig.NextProtos = {"http/1.1"};
      if (!option_.Fingerprint.empty()) {
        auto pin = tls::convertFingerprint(option_.Fingerprint);
        if (!pin) co_return Fail(pin.error());
        cfg.TLSConfig.InsecureSkipVerify = true;
        cfg.TLSConfig.VerifyPeerCertificate = tls::verifyFingerprint(*pin);
      }
      if (!option_.ServerName.empty()) {
        cfg.TLSConfig.ServerName = option_.ServerName;
      } else if (auto it = cfg.Headers.find("Host"); it != cfg.Headers.end() && !it->second.empty()) {
        cfg.TLSConfig.ServerName = it->second.front();
      }
    }
    auto w = co_await vmess::StreamWebsocketConn(std::move(c), cfg);
    if (!w) co_return Fail(w.error());
    c = std::move(*w);
  } else if (network == "grpc") {
    c = transport::gun::StreamGunWithConn(std::move(c), gunTLSConfig_, gunConfig_);
  } else if (network == "http") {
    if (option_.TLS) {
      auto t = co_await vmess::StreamTLSConn(std::move(c), tlsOpts);
      if (!t) co_return Fail(t.error());
      c = std::move(*t);
    }
    component::http::Header headers(option_.HTTPOpts.Headers.begin(), option_.HTTPOpts.Headers.end());
    c = vmess::StreamHTTPConn(std::move(c), {.Method = option_.HTTPOpts.Method,
                                             .Host = host(),
                                             .Path = option_.HTTPOpts.Path,
                                             .Headers = std::move(headers)});
  } else if (option_.TLS) {
    auto t = co_await vmess::StreamTLSConn(std::move(c), tlsOpts);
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
  if (transport_ && opts.empty()) {
    auto original = metadata;
    auto target = co_await udpTarget(ctx, metadata);
    if (!target) co_return Fail(target.error());
    auto tunnel = transport::gun::StreamGunWithTransport(transport_, gunConfig_);
    uint8_t command = option_.XUDP ? vmess::CommandMux : vmess::CommandUDP;
    socks5::Addr dest;
    if (auto t = serializesSocksAddr(**target); t) dest = socks5::Addr(*t);
    auto v = co_await client_->DialConn(tunnel, command, dest, false);
    if (!v) {
      (void)tunnel->Close();
      co_return Fail(Errorf("new vmess client error: %v", v.error()));
    }
    co_return ListenPacketOnStreamConn(std::move(*v), *original);
  }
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
    pc = std::make_shared<threadSafePacketConn>(
        vmess::NewXUDPConn(std::move(c), vmess::NewGlobalID(metadata.SourceAddress())));
  } else {
    pc = std::make_shared<vmessPacketConn>(std::move(c), metadata.UDPAddr().value_or(net::AddrPort{}));
  }
  return newPacketConn(std::move(pc), *this);
}

}  // namespace core::adapter::outbound
