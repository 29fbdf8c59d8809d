#include "core/listener/shadowsocks/shadowsocks.hpp"

#include <boost/algorithm/string/split.hpp>
#include <boost/url/parse.hpp>

#include "core/adapter/inbound/inbound.hpp"
#include "core/adapter/outbound/base.hpp"
#include "core/common/format/format.hpp"
#include "core/common/task/context.hpp"
#include "core/listener/base.hpp"
#include "core/listener/shadowsocks_service/shadowsocks_service.hpp"
#include "core/transport/shadowsocks/core/cipher.hpp"

namespace core::listener::shadowsocks {

namespace ss = transport::shadowsocks::method;
using common::task::Context;
using common::task::Task;

namespace {

std::vector<std::string> splitListen(std::string_view listen) {
  std::vector<std::string> parts;
  boost::algorithm::split(parts, listen, [](char c) { return c == ','; });
  return parts;
}

Task<void> serveConn(ss::ServicePtr s, net::ConnPtr conn) {
  auto st = co_await s->NewConnection(Context::Background(), conn, conn->RemoteAddr());
  if (!st) (void)conn->Close();
}

Task<void> receiveLoop(std::shared_ptr<std::atomic<bool>> closed, std::shared_ptr<net::UdpConn> pc,
                       ss::ServicePtr service) {
  for (;;) {
    auto buf = common::pool::Get(20480);
    auto r = co_await pc->ReadFrom(buf.Bytes());
    if (!r) {
      if (closed->load()) co_return;
      continue;
    }
    service->NewPacket(pc, std::move(buf), r->first, r->second);
  }
}

}  // namespace

std::vector<net::Addr> Listener::AddrList() const {
  std::vector<net::Addr> out;
  for (const auto& l : listeners_) out.push_back({"tcp", l->LocalAddr(), ""});
  for (const auto& u : udpListeners_) out.push_back(u->LocalAddr());
  return out;
}

Status Listener::Close() {
  closed_->store(true);
  Status last;
  for (const auto& l : listeners_) {
    if (auto st = l->Close(); !st) last = st;
  }
  for (const auto& u : udpListeners_) {
    if (auto st = u->Close(); !st) last = st;
  }
  return last;
}

Result<std::vector<net::AddrPort>> listenAddrs(std::string_view listen) {
  std::vector<net::AddrPort> out;
  for (const auto& p : splitListen(listen)) {
    auto hp = net::SplitHostPort(p);
    if (!hp) return Fail(hp.error());
    auto port = net::ParseAddrPort(Sprintf("0.0.0.0:%s", hp->second));
    if (!port) return Fail(Errorf("invalid port %q", hp->second));
    net::IP ip = net::IPv6::any();
    if (hp->first == "localhost") {
      ip = net::IPv4::loopback();
    } else if (!hp->first.empty()) {
      auto parsed = net::ParseIP(hp->first);
      if (!parsed) return Fail(Errorf("listen udp %s: lookup %s: no such host", p, hp->first));
      ip = *parsed;
    }
    out.push_back({ip, port->port});
  }
  return out;
}

Result<constant::MultiAddrListenerPtr> Serve(const config::ShadowsocksServer& cfg, ss::ServicePtr service) {
  auto addrs = listenAddrs(cfg.Listen);
  if (!addrs) return Fail(addrs.error());
  auto parts = splitListen(cfg.Listen);
  // The listener owns every socket as soon as it is open, so a failure part-way closes them all
  // (its destructor) before the error returns.
  auto l = std::make_shared<Listener>(cfg, std::move(service));
  for (size_t i = 0; i < addrs->size(); ++i) {
    auto udp = net::ListenUdp((*addrs)[i]);
    if (!udp) return Fail(udp.error());
    l->udpListeners_.push_back(*udp);
    auto tcp = net::ListenGroup("tcp", parts[i], InboundListenOptions());
    if (!tcp) return Fail(tcp.error());
    l->listeners_.push_back(std::shared_ptr<net::TcpListenerGroup>(std::move(*tcp)));
  }
  for (const auto& u : l->udpListeners_)
    common::task::Spawn(receiveLoop(l->closed_, u, l->service_), "shadowsocks udp");
  const ConnHandler handle = [service = l->service_](net::ConnPtr c) -> Task<void> {
    adapter::outbound::tcpKeepAlive(c);
    return serveConn(service, std::move(c));
  };
  for (const auto& t : l->listeners_) StartAcceptLoops(*t, l->closed_, handle, "shadowsocks connection");
  return l;
}

Result<constant::MultiAddrListenerPtr> New(const config::ShadowsocksServer& cfg, constant::TCPQueue tcpIn,
                                           constant::UDPQueue udpIn, adapter::inbound::Additions additions) {
  auto cipher = transport::shadowsocks::core::PickCipher(cfg.Cipher, {}, cfg.Password);
  if (!cipher) return Fail(cipher.error());
  auto handler =
      std::make_shared<shadowsocks_service::queueHandler>(std::move(tcpIn), std::move(udpIn), std::move(additions));
  return Serve(cfg, ss::NewCipherService(std::move(*cipher), shadowsocksHandshakeTimeout, std::move(handler)));
}

Result<SSURL> ParseSSURL(std::string_view text) {
  auto u = boost::urls::parse_uri(text);
  // The text carries the password: the error names the setting, never its value.
  if (!u) return Fail(Error("parse ss-config: invalid URL: " + u.error().message()));
  SSURL out;
  out.Listen = std::string(u->encoded_host_and_port());
  if (u->has_userinfo()) {
    out.Cipher = u->user();
    out.Password = u->password();
  }
  return out;
}

}  // namespace core::listener::shadowsocks
