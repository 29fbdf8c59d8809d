#include <optional>

#include "core/adapter/outbound/base.hpp"
#include "core/common/collections/sharded_map.hpp"
#include "core/common/task/event.hpp"
#include "core/listener/auth.hpp"
#include "core/listener/socks/socks.hpp"
#include "core/transport/socks4/socks4.hpp"
#include "core/transport/socks5/socks5.hpp"

namespace core::listener::socks {

namespace task = common::task;
namespace socks5 = transport::socks5;

namespace {

// The UDP associations by client address: those that live, and the SOCKS5 handshakes still
// under way (the reply that makes an association live can reach the client, and its first
// datagram the relay, before the handshake's task records it). Sharded by address, so that
// connections from different clients take different locks.
struct peerState {
  int live = 0;
  int pending = 0;
  int waiting = 0;  // datagrams waiting for the association (the UDP listener's count)
  // What a waiting datagram waits on: made when one asks for it, set and dropped whenever live
  // or pending changes. A handshake nobody waits on then makes and sets none.
  std::optional<task::Event> changed;
  task::Event next() {
    if (!changed) changed.emplace();
    return *changed;
  }
};
using peerMap = common::collections::ShardedMap<net::IP, peerState>;
peerMap& peers() {
  static peerMap m;
  return m;
}
bool counts(const peerState& p) { return p.live > 0 || p.pending > 0 || p.waiting > 0; }

// Holds one count (a live association or a pending handshake) for as long as it lives.
struct counted {
  int peerState::*which;
  net::IP ip;
  counted(int peerState::*w, net::IP a) : which(w), ip(net::Unmap(a)) { change(+1); }
  ~counted() { change(-1); }
  void change(int by) {
    auto fired = peers().Update(
        ip,
        [&](peerState& p) {
          p.*which += by;
          return std::exchange(p.changed, std::nullopt);
        },
        counts);
    if (fired) fired->Set();
  }
};

}  // namespace

bool Associated(const net::IP& ip) {
  return peers().Visit(net::Unmap(ip), [](const peerState* p) { return p && p->live > 0; });
}

bool Associating(const net::IP& ip) {
  return peers().Visit(net::Unmap(ip), [](const peerState* p) { return p && p->pending > 0; });
}

std::optional<task::Event> StartWaiting(const net::IP& ip, int most) {
  return peers().Update(
      net::Unmap(ip),
      [most](peerState& p) -> std::optional<task::Event> {
        if (p.pending <= 0 || p.live > 0 || p.waiting >= most) return std::nullopt;
        p.waiting++;
        return p.next();
      },
      counts);
}

std::optional<task::Event> NextChange(const net::IP& ip) {
  return peers().Update(
      net::Unmap(ip),
      [](peerState& p) -> std::optional<task::Event> {
        if (!counts(p)) return std::nullopt;  // nothing recorded for the client (the entry goes again)
        return p.next();
      },
      counts);
}

void StopWaiting(const net::IP& ip) {
  peers().Update(
      net::Unmap(ip), [](peerState& p) { p.waiting--; }, counts);
}

Additions defaultAdditions(std::string_view inName) {
  return {adapter::inbound::WithInName(std::string(inName)), adapter::inbound::WithSpecialRules("")};
}

Result<std::shared_ptr<Listener>> Listener::New(std::string addr, constant::TCPQueue in, Additions additions) {
  if (additions.empty()) additions = defaultAdditions("DEFAULT-SOCKS");
  auto l = std::make_shared<Listener>();
  auto handle = [in, additions](net::ConnPtr c) { return handleSocks(std::move(c), in, additions); };
  if (auto st = l->serve(std::move(addr), InboundListenOptions(), handle, "socks conn"); !st) return Fail(st.error());
  return l;
}

Task<void> handleSocks(net::ConnPtr conn, constant::TCPQueue in, Additions additions) {
  adapter::outbound::tcpKeepAlive(conn);
  auto bc = net::NewBufferedConn(conn);
  (void)bc->SetReadDeadline(std::chrono::steady_clock::now() + handshakeTimeout);
  auto head = co_await bc->Peek(1);
  if (head.data.empty()) {
    (void)bc->Close();
    co_return;
  }
  switch (head.data[0]) {
    case 4:
      co_await HandleSocks4(bc, std::move(in), std::move(additions));
      break;
    case 5:
      co_await HandleSocks5(bc, std::move(in), std::move(additions));
      break;
    default:
      (void)bc->Close();
  }
}

Task<void> HandleSocks4(net::BufferedConnPtr conn, constant::TCPQueue in, Additions additions) {
  // The handshake is bounded by the connection's own deadlines: no context and no task of its own.
  (void)conn->SetDeadline(std::chrono::steady_clock::now() + handshakeTimeout);
  auto req = co_await transport::socks4::ServerHandshake(task::Context::Background(), *conn, Authenticator());
  if (!req.Err) {
    (void)conn->Close();
    co_return;
  }
  auto target = socks5::ParseAddr(req.Target);
  if (!target) {
    (void)conn->Close();
    co_return;
  }
  (void)conn->SetDeadline({});
  auto cc = adapter::inbound::NewSocket(*target, conn, constant::Type::SOCKS4, additions);
  if (!co_await in->Send(cc)) (void)conn->Close();
}

Task<void> HandleSocks5(net::BufferedConnPtr conn, constant::TCPQueue in, Additions additions) {
  const auto remote = conn->RemoteAddr();
  std::optional<counted> handshaking;
  if (remote.ip) handshaking.emplace(&peerState::pending, remote.ip->addr);
  (void)conn->SetDeadline(std::chrono::steady_clock::now() + handshakeTimeout);
  auto req = co_await socks5::ServerHandshake(task::Context::Background(), *conn, Authenticator());
  if (!req.Err) {
    (void)conn->Close();
    co_return;
  }
  (void)conn->SetDeadline({});
  if (req.Command == socks5::CmdUDPAssociate) {
    std::optional<counted> live;
    if (remote.ip) live.emplace(&peerState::live, remote.ip->addr);
    handshaking.reset();
    // The association lives as long as its control connection; what comes on it is dropped.
    std::vector<uint8_t> sink(512);
    while (co_await conn->Read(sink)) {
    }
    (void)conn->Close();
    co_return;
  }
  auto cc = adapter::inbound::NewSocket(req.Target, conn, constant::Type::SOCKS5, additions);
  if (!co_await in->Send(cc)) (void)conn->Close();
}

}  // namespace core::listener::socks
