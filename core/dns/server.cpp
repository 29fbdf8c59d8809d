#include "core/dns/server.hpp"

#include <sys/socket.h>

#include <array>
#include <charconv>
#include <mutex>

#include "core/common/format/format.hpp"
#include "core/common/net/tcp.hpp"
#include "core/log/log.hpp"

namespace core::dns {

namespace net = common::net;
namespace task = common::task;

// The sockets of one running server.
struct Server::State {
  std::shared_ptr<net::UdpConn> udp;
  std::shared_ptr<net::TcpListener> tcp;
  std::atomic<bool> stopped{false};
};

Server::~Server() { Shutdown(); }

void Server::SetHandler(handler h) { handler_.store(std::make_shared<const handler>(std::move(h))); }

Task<std::optional<std::vector<uint8_t>>> Server::ServeDNS(std::span<const uint8_t> wire, bool udp) {
  auto parsed = Msg::Unpack(wire);
  // Nothing to answer: no id to reply to, or a stray response.
  if (!parsed || parsed->Response()) co_return std::nullopt;
  auto query = std::make_shared<Msg>(std::move(*parsed));
  // The chain this query started with stays alive until it is answered.
  std::shared_ptr<const handler> h = handler_.load();
  Result<Msg> answer = Fail(std::string("no dns handler"));
  if (h) answer = co_await handlerWithContext(Context::Background(), *h, query);
  Msg reply = answer ? std::move(*answer) : FailureReply(*query);
  auto out = reply.Pack();
  if (!out) {
    reply = FailureReply(*query);
    out = reply.Pack();
    if (!out) co_return std::nullopt;
  }
  if (udp && out->size() > UDPLimit(*query)) {
    auto cut = TruncatedReply(reply, *query).Pack();
    if (!cut) co_return std::nullopt;
    co_return std::move(*cut);
  }
  co_return std::move(*out);
}

namespace {

Task<void> answerUdp(std::shared_ptr<Server> s, std::shared_ptr<net::UdpConn> conn, std::vector<uint8_t> query,
                     net::AddrPort from) {
  auto reply = co_await s->ServeDNS(query, true);
  if (!reply) co_return;
  // Replies of many queries go out at once: a datagram send is one system call that needs no
  // order with the others, so it bypasses the connection's single-writer rule. A full send
  // buffer drops the reply as the network would.
  const auto to = from.Udp();
  (void)::sendto(conn->Socket().native_handle(), reply->data(), reply->size(), MSG_DONTWAIT, to.data(), to.size());
}

Task<void> udpLoop(std::shared_ptr<Server> s, std::shared_ptr<Server::State> st) {
  std::vector<uint8_t> buf(65535);
  while (!st->stopped.load()) {
    auto r = co_await st->udp->ReadFrom(buf);
    if (!r) {
      if (st->stopped.load() || r.error() == common::errors::ErrClosed) co_return;
      continue;  // a passing error (an ICMP report on the socket): go on reading
    }
    std::vector<uint8_t> query(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(r->first));
    task::Spawn(task::DefaultExecutor(), answerUdp(s, st->udp, std::move(query), r->second), "dns udp query");
  }
}

Task<void> tcpSession(std::shared_ptr<Server> s, net::ConnPtr conn) {
  for (;;) {
    // A client gets a limited time for each query, so an idle or stalled one is let go.
    (void)conn->SetReadDeadline(std::chrono::steady_clock::now() + kTCPIdleTimeout);
    std::array<uint8_t, 2> len{};
    if (!co_await net::ReadFull(*conn, len)) break;
    const size_t size = (size_t{len[0]} << 8) | len[1];
    if (size == 0) break;
    std::vector<uint8_t> query(size);
    if (!co_await net::ReadFull(*conn, query)) break;
    auto reply = co_await s->ServeDNS(query, false);
    if (!reply) break;
    std::vector<uint8_t> framed(reply->size() + 2);
    framed[0] = static_cast<uint8_t>(reply->size() >> 8);
    framed[1] = static_cast<uint8_t>(reply->size());
    std::copy(reply->begin(), reply->end(), framed.begin() + 2);
    (void)conn->SetWriteDeadline(std::chrono::steady_clock::now() + kTCPIdleTimeout);
    if (!co_await conn->Write(framed)) break;
  }
  (void)conn->Close();
}

Task<void> tcpLoop(std::shared_ptr<Server> s, std::shared_ptr<Server::State> st) {
  auto backoff = std::chrono::milliseconds(5);
  while (!st->stopped.load()) {
    auto c = co_await st->tcp->Accept();
    if (!c) {
      if (st->stopped.load() || c.error() == common::errors::ErrClosed) co_return;
      (void)co_await task::Sleep(Context::Background(), backoff);
      backoff = std::min(backoff * 2, std::chrono::milliseconds(1000));
      continue;
    }
    backoff = std::chrono::milliseconds(5);
    task::Spawn(tcpSession(s, *c), "dns tcp session");
  }
}

}  // namespace

Result<net::AddrPort> Server::Start(const net::AddrPort& addr) {
  auto udp = net::ListenUdp(addr);
  if (!udp) return Fail(udp.error());
  const net::Addr local = (*udp)->LocalAddr();
  if (!local.ip) return Fail(std::string("dns server socket has no address"));
  const net::AddrPort bound = *local.ip;
  auto st = std::make_shared<State>();
  st->udp = *udp;
  // The same port over TCP, for answers that do not fit a datagram.
  auto tcp = net::ListenTcp(bound);
  if (!tcp) {
    (void)st->udp->Close();
    return Fail(tcp.error());
  }
  st->tcp = std::move(*tcp);
  state_ = st;
  task::Spawn(udpLoop(shared_from_this(), st), "dns udp server");
  task::Spawn(tcpLoop(shared_from_this(), st), "dns tcp server");
  return bound;
}

void Server::Shutdown() {
  auto st = std::move(state_);
  if (!st) return;
  st->stopped.store(true);
  if (st->udp) (void)st->udp->Close();
  if (st->tcp) (void)st->tcp->Close();
}

namespace {

std::mutex serverMu;                    // ReCreateServer runs one at a time
std::shared_ptr<Server> dnsServer;      // the running server, or none
std::string dnsServerAddr;              // "" while off
std::optional<net::AddrPort> boundAddr;

Result<std::optional<net::AddrPort>> listenAddress(const std::string& addr) {
  auto hp = net::SplitHostPort(addr);
  if (!hp) return Fail(hp.error());
  if (hp->second.empty() || hp->second == "0") return std::optional<net::AddrPort>();
  uint16_t port = 0;
  const auto& ps = hp->second;
  auto [p, ec] = std::from_chars(ps.data(), ps.data() + ps.size(), port);
  if (ec != std::errc() || p != ps.data() + ps.size()) return Fail(Sprintf("invalid port %q", ps));
  if (port == 0) return std::optional<net::AddrPort>();
  net::IP ip = net::IPv4::any();
  if (!hp->first.empty()) {
    auto parsed = net::ParseIP(hp->first);
    if (!parsed) return Fail(parsed.error());
    ip = *parsed;
  }
  return std::optional<net::AddrPort>(net::AddrPort{ip, port});
}

}  // namespace

void ReCreateServer(const std::string& addr, DNSResolverPtr r, EnhancerPtr e) {
  std::lock_guard l(serverMu);
  if (addr == dnsServerAddr && r && dnsServer) {
    dnsServer->SetHandler(NewHandler(r, e));
    return;
  }
  if (dnsServer) {
    dnsServer->Shutdown();
    dnsServer.reset();
    dnsServerAddr.clear();
    boundAddr.reset();
  }
  if (addr.empty()) return;
  auto where = listenAddress(addr);
  if (!where) {
    log::Errorln("Start DNS server error: %s", where.error());
    return;
  }
  if (!*where) return;
  if (!r || !e) {
    log::Errorln("Start DNS server error: %s", std::string("no resolver"));
    return;
  }
  auto s = std::make_shared<Server>();
  s->SetHandler(NewHandler(r, e));
  auto bound = s->Start(**where);
  if (!bound) {
    log::Errorln("Start DNS server error: %s", bound.error());
    return;
  }
  dnsServer = s;
  dnsServerAddr = addr;
  boundAddr = *bound;
  log::Infoln("DNS server listening at: %s", bound->String());
}

std::string ServerAddr() {
  std::lock_guard l(serverMu);
  return dnsServerAddr;
}

std::optional<net::AddrPort> ServerBoundAddr() {
  std::lock_guard l(serverMu);
  return boundAddr;
}

}  // namespace core::dns
