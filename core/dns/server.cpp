#include "core/dns/server.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <algorithm>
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
  std::atomic<int> pending{0};                     // UDP queries waiting for an upstream
  std::vector<std::shared_ptr<net::UdpConn>> udp;  // one reader each, sharing the port
  std::shared_ptr<net::TcpListener> tcp;
  std::atomic<bool> stopped{false};
};

Server::~Server() { Shutdown(); }

void Server::SetHandler(handler h, quickCheck quick) {
  chain_.store(std::make_shared<const chain>(chain{std::move(h), std::move(quick)}));
}

bool Server::AnswersAtOnce(const Msg& query) const {
  auto c = chain_.load();
  return c && c->quick && c->quick(query);
}

namespace {

// The query of a datagram or TCP message; nothing to answer without an id to reply to, or for
// a stray response.
std::shared_ptr<Msg> parseQuery(std::span<const uint8_t> wire) {
  auto parsed = Msg::Unpack(wire);
  if (!parsed || parsed->Response()) return nullptr;
  return std::make_shared<Msg>(std::move(*parsed));
}

}  // namespace

Task<std::optional<std::vector<uint8_t>>> Server::ServeDNS(std::span<const uint8_t> wire, bool udp) {
  auto query = parseQuery(wire);
  if (!query) co_return std::nullopt;
  co_return co_await Serve(std::move(query), udp);
}

Task<std::optional<std::vector<uint8_t>>> Server::Serve(std::shared_ptr<Msg> query, bool udp) {
  // The chain this query started with stays alive until it is answered.
  std::shared_ptr<const chain> c = chain_.load();
  Result<Msg> answer = Fail(std::string("no dns handler"));
  const Context background = Context::Background();
  if (c) answer = co_await handlerWithContext(background, c->h, query);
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

Task<void> answerUdp(std::shared_ptr<Server> s, std::shared_ptr<net::UdpConn> conn, std::shared_ptr<Msg> query,
                     net::AddrPort from, std::shared_ptr<Server::State> counted = nullptr) {
  struct release {
    Server::State* st;
    ~release() {
      if (st) st->pending.fetch_sub(1);
    }
  } done{counted.get()};
  auto reply = co_await s->Serve(std::move(query), true);
  if (!reply) co_return;
  // Replies of many queries go out at once: a datagram send is one system call that needs no
  // order with the others, so it bypasses the connection's single-writer rule. A full send
  // buffer drops the reply as the network would.
  const auto to = from.Udp();
  (void)::sendto(conn->Socket().native_handle(), reply->data(), reply->size(), MSG_DONTWAIT, to.data(), to.size());
}

Task<void> udpLoop(std::shared_ptr<Server> s, std::shared_ptr<Server::State> st, std::shared_ptr<net::UdpConn> udp) {
  // A query the chain answers at once (cache, pool, hosts) is answered right here, before the
  // next read, so it costs no task and wakes no other thread. One that waits for an upstream
  // gets a task of its own on the reader's strand and only suspends itself.
  const task::Executor ex = co_await boost::asio::this_coro::executor;
  std::vector<uint8_t> buf(65535);
  while (!st->stopped.load()) {
    auto r = co_await udp->ReadFrom(buf);
    if (!r) {
      if (st->stopped.load() || r.error() == common::errors::ErrClosed) co_return;
      // A passing error (an ICMP report on the socket): a short pause, then go on reading.
      const Context background = Context::Background();
      (void)co_await task::Sleep(background, std::chrono::milliseconds(5));
      continue;
    }
    auto query = parseQuery(std::span<const uint8_t>(buf.data(), r->first));
    if (!query) continue;
    if (s->AnswersAtOnce(*query)) {
      auto answer = answerUdp(s, udp, std::move(query), r->second);
      co_await std::move(answer);
    } else if (st->pending.fetch_add(1) < kMaxPendingUDP) {
      task::Spawn(ex, answerUdp(s, udp, std::move(query), r->second, st), "dns udp query");
    } else {
      st->pending.fetch_sub(1);
    }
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
      const Context background = Context::Background();
      (void)co_await task::Sleep(background, backoff);
      backoff = std::min(backoff * 2, std::chrono::milliseconds(1000));
      continue;
    }
    backoff = std::chrono::milliseconds(5);
    task::Spawn(tcpSession(s, *c), "dns tcp session");
  }
}

}  // namespace

namespace {

// One more reader of a bound UDP socket: a duplicate of its descriptor on a strand of its own.
// Every reader takes datagrams from the one socket, so the port stays this server's alone
// (a second socket sharing the port would let another program bind it too).
Result<std::shared_ptr<net::UdpConn>> anotherReader(net::UdpConn& first, const net::AddrPort& bound) {
  const int fd = ::dup(first.Socket().native_handle());
  if (fd < 0) return Fail(Sprintf("dup udp socket: %s", std::strerror(errno)));
  boost::asio::ip::udp::socket sock(task::NewStrand());
  boost::system::error_code ec;
  sock.assign(bound.Udp().protocol(), fd, ec);
  if (ec) {
    ::close(fd);
    return Fail(common::errors::FromErrorCode(ec));
  }
  return net::UdpConn::Make(std::move(sock));
}

// Readers of the UDP socket: a quarter of the pool's threads, at least one and at most four
// (each datagram wakes every waiting reader, and one of them takes it).
size_t udpReaders() { return std::clamp<size_t>(task::Runtime::Get().Threads() / 4, 1, 4); }

}  // namespace

Result<net::AddrPort> Server::Start(const net::AddrPort& addr) {
  auto st = std::make_shared<State>();
  auto closeAll = [&] {
    for (auto& u : st->udp) (void)u->Close();
  };
  auto first = net::ListenUdp(addr);
  if (!first) return Fail(first.error());
  st->udp.push_back(*first);
  const net::Addr local = (*first)->LocalAddr();
  if (!local.ip) {
    closeAll();
    return Fail(std::string("dns server socket has no address"));
  }
  const net::AddrPort bound = *local.ip;
  for (size_t i = 1; i < udpReaders(); ++i) {
    auto more = anotherReader(**first, bound);
    if (!more) break;  // fewer readers still serve
    st->udp.push_back(*more);
  }
  // The same port over TCP, for answers that do not fit a datagram.
  auto tcp = net::ListenTcp(bound);
  if (!tcp) {
    closeAll();
    return Fail(tcp.error());
  }
  st->tcp = std::move(*tcp);
  state_ = st;
  for (const auto& u : st->udp) task::Spawn(udpLoop(shared_from_this(), st, u), "dns udp server");
  task::Spawn(tcpLoop(shared_from_this(), st), "dns tcp server");
  return bound;
}

void Server::Shutdown() {
  auto st = std::move(state_);
  if (!st) return;
  st->stopped.store(true);
  for (auto& u : st->udp) (void)u->Close();
  if (st->tcp) (void)st->tcp->Close();
}

namespace {

std::mutex serverMu;                // ReCreateServer runs one at a time
std::shared_ptr<Server> dnsServer;  // the running server, or none
std::string dnsServerAddr;          // "" while off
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
    dnsServer->SetHandler(NewHandler(r, e), NewQuickCheck(r, e));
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
  s->SetHandler(NewHandler(r, e), NewQuickCheck(r, e));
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
