/*
 * Accepts QUIC connections and runs a Handler for each, which loops over incoming unidirectional
 * streams, bidirectional streams and datagrams in separate tasks. Relaying waits for one shared
 * decision: an Authenticate command with a known token admits the connection, while a wrong token
 * or the timeout closes it. After that, a Connect on a bidirectional stream goes to HandleTcpFn,
 * and Packets go to HandleUdpFn with an object that sends replies back the way the request came.
 * Packets of one association share a closed flag, which a Dissociate sets to stop later replies.
 */
#include "core/transport/tuic/server.hpp"

#include <openssl/crypto.h>

#include <mutex>
#include <unordered_map>

#include <fmt/format.h>

#include "core/common/net/bufferedconn.hpp"
#include "core/common/net/upstream.hpp"
#include "core/common/task/event.hpp"
#include "core/common/uuid/uuid.hpp"
#include "core/transport/tuic/congestion.hpp"
#include "core/transport/tuic/relay.hpp"

namespace core::transport::tuic {

using common::task::Context;
using common::task::Event;
using common::task::Spawn;

namespace {

// Streams and datagrams a connection may have waiting for its authentication, so that an
// unauthenticated peer cannot make the server hold unbounded work: as many as a client with the
// default stream limit (100) lets its peer open, n + n/10.
constexpr int kMaxPendingBeforeAuth = 100 + 100 / 10;

// The stream as the owner sees it: its writes wait until the server's Response is on the
// stream, so no relayed byte can come before it whatever the scheduling.
class GatedConn final : public net::ConnWrapper {
 public:
  // The gate is an Event that bidi sets once the Response is written; reads are not held back.
  GatedConn(net::ConnPtr c, Event gate) : ConnWrapperOf(std::move(c)), gate_(std::move(gate)) {}
  Task<Result<size_t>> Write(std::span<const uint8_t> buf) override {
    if (auto st = co_await gate_.Wait(); !st) co_return Fail(st.error());
    co_return co_await conn_->Write(buf);
  }

 private:
  Event gate_;
};

}  // namespace

net::Addr AssocAddr(const std::string& uuid, uint32_t assocId) {
  // The association id is chosen by the client and may repeat across connections; the
  // per-connection uuid keeps the resulting names apart.
  return net::Addr{"ServerAssocIdAddr", std::nullopt, fmt::format("tuic-{}-{}", uuid, assocId)};
}

namespace {

using ClosedFlag = std::shared_ptr<std::atomic<bool>>;

// One received Packet; its replies go back on the association as the request came.
class ServerUDPPacket final : public constant::UDPPacket, public constant::UDPPacketInAddr, public UDPPacketClientAddr {
 public:
  ServerUDPPacket(quic::ConnectionPtr conn, Packet p, bool native, size_t maxSize, ClosedFlag closed, net::Addr addr)
      : conn_(std::move(conn)),
        p_(std::move(p)),
        native_(native),
        max_(maxSize),
        closed_(std::move(closed)),
        addr_(std::move(addr)) {}

  std::span<const uint8_t> Data() const override { return p_.DATA; }
  // Swapping with an empty vector frees the payload at once, which clear() would not. ASSOC_ID
  // stays, so WriteBack still works afterwards.
  void Drop() override { std::vector<uint8_t>().swap(p_.DATA); }
  net::Addr LocalAddr() const override { return addr_; }
  net::Addr InAddr() const override { return conn_->LocalAddr(); }
  net::AddrPort ClientAddr() const override { return conn_->RemoteAddr(); }

  Task<Result<size_t>> WriteBack(std::span<const uint8_t> b, net::AddrPort from) override {
    // Set by Handler::dissociate, possibly long after this packet was handed out.
    if (closed_->load()) co_return Fail(common::errors::ErrClosed);
    // Two limits apply: the configured relay size, and the 16-bit length field of a Packet. With a
    // limit of 1200, a reply of 1300 bytes fails here and nothing is sent.
    if (b.size() > max_ || b.size() > 0xFFFF)
      co_return Fail(fmt::format("udp reply of {} bytes is larger than {}", b.size(), max_));
    if (auto st = co_await SendPacket(*conn_, native_, p_.ASSOC_ID, from, b); !st) co_return Fail(st.error());
    co_return b.size();
  }

 private:
  quic::ConnectionPtr conn_;
  Packet p_;
  bool native_;
  size_t max_;
  ClosedFlag closed_;
  net::Addr addr_;
};

}  // namespace

// State of one connection. Its tasks each hold a shared_ptr to it, so it lives until the last of
// them ends. mu guards assoc; the atomics are used without it.
struct Server::Handler : std::enable_shared_from_this<Handler> {
  std::shared_ptr<Server> server;
  quic::ConnectionPtr conn;
  Event authDone;
  std::atomic<bool> decided{false};
  std::atomic<bool> authOk{false};
  std::atomic<int> pending{0};
  std::string uuid;
  std::mutex mu;
  std::unordered_map<uint32_t, ClosedFlag> assoc;

  // Flags the association for packets already handed out, then forgets it. A later Packet with the
  // same id gets a new flag and so starts a new association, while replies to the old packets keep
  // failing.
  void dissociate(uint32_t id) {
    std::lock_guard l(mu);
    if (auto it = assoc.find(id); it != assoc.end()) {
      it->second->store(true);
      assoc.erase(it);
    }
  }

  static Task<void> packet(std::shared_ptr<Handler> h, Packet p, bool native) {
    // Must come before assoc is touched, so that a peer not yet admitted creates no entries.
    bool ok = co_await h->authenticated();
    if (!ok || !h->server->opt_.HandleUdpFn) co_return;
    ClosedFlag flag;
    {
      std::lock_guard l(h->mu);
      // operator[] inserts a null pointer for a new id, filled in on the next line; later packets
      // of the id share that flag.
      auto& f = h->assoc[p.ASSOC_ID];
      if (!f) f = std::make_shared<std::atomic<bool>>(false);
      flag = f;
    }
    if (flag->load()) co_return;
    // Both the target and the name are taken from p before it is moved into the packet object.
    auto target = p.ADDR.SocksAddr();
    auto addr = AssocAddr(h->uuid, p.ASSOC_ID);
    auto pkt = std::make_shared<ServerUDPPacket>(h->conn, std::move(p), native, h->server->opt_.MaxUdpRelayPacketSize,
                                                 flag, std::move(addr));
    (void)h->server->opt_.HandleUdpFn(target, std::move(pkt));
  }

  static Task<void> datagramLoop(std::shared_ptr<Handler> h) {
    for (;;) {
      auto d = co_await h->conn->ReceiveDatagram(Context::Background());
      if (!d) co_return;
      SpanReader r(*d);
      auto p = co_await ReadPacket(r);
      // A malformed datagram is skipped and the connection goes on.
      if (!p) continue;
      // Spawned so that a packet waiting for authentication does not hold up the loop.
      Spawn(packet(h, std::move(*p), true), "tuic datagram");
    }
  }

  // The one decision of the connection: a failure closes it with code.
  void decide(bool ok, uint64_t code) {
    // The first caller wins. The timer therefore does nothing after a successful login, and a
    // second Authenticate cannot change the outcome.
    if (decided.exchange(true)) return;
    // Stored before authDone is set, because waiters read authOk as soon as they wake.
    authOk = ok;
    if (!ok) (void)conn->CloseWithError(code);
    authDone.Set();
  }

  // Waits for the decision; false when the connection is not authenticated or too much already
  // waits.
  Task<bool> authenticated() {
    if (!authDone.IsSet()) {
      // fetch_add returns the count before this caller: with a limit of 110, values 0 to 109 may
      // wait, and the next caller takes its increment back and is refused.
      if (pending.fetch_add(1) >= kMaxPendingBeforeAuth) {
        pending.fetch_sub(1);
        co_return false;
      }
      auto st = co_await authDone.Wait();
      pending.fetch_sub(1);
      if (!st) co_return false;
    }
    co_return authOk.load();
  }

  // Started with the connection and not cancelled by a login, so it keeps the Handler alive until
  // the timeout has passed.
  static Task<void> timer(std::shared_ptr<Handler> h) {
    (void)co_await common::task::Sleep(Context::Background(), h->server->opt_.AuthenticationTimeout);
    h->decide(false, kCloseAuthTimeout);
  }

  static Task<void> uniLoop(std::shared_ptr<Handler> h) {
    for (;;) {
      auto s = co_await h->conn->AcceptUniStream(Context::Background());
      if (!s) co_return;
      Spawn(uni(h, *s), "tuic uni stream");
    }
  }

  static Task<void> uni(std::shared_ptr<Handler> h, quic::StreamPtr s) {
    net::BufferedReader br(*s);
    ConnReader r(br);
    auto head = co_await ReadCommandHead(r);
    if (head && head->TYPE == CommandType::Authenticate) {
      auto auth = co_await ReadAuthenticateWithHead(*head, r);
      // An Authenticate that cannot be read in full decides nothing and leaves the outcome to
      // another stream or the timer.
      if (auth) h->decide(h->server->accepts(auth->TKN), kCloseAuthFailed);
    } else if (head && head->TYPE == CommandType::Packet) {
      auto p = co_await ReadPacketWithHead(*head, r);
      // Awaited directly, since this stream already runs in a task of its own.
      if (p) co_await packet(h, std::move(*p), false);
    } else if (head && head->TYPE == CommandType::Dissociate) {
      auto d = co_await ReadDissociateWithHead(*head, r);
      if (d) h->dissociate(d->ASSOC_ID);
    }
    // A Heartbeat, or anything else, means nothing.
    s->CancelRead(0);
  }

  static Task<void> bidiLoop(std::shared_ptr<Handler> h) {
    for (;;) {
      auto s = co_await h->conn->AcceptStream(Context::Background());
      if (!s) co_return;
      Spawn(bidi(h, *s), "tuic stream");
    }
  }

  static Task<void> bidi(std::shared_ptr<Handler> h, quic::StreamPtr s) {
    Event gate;
    auto bc = net::NewBufferedConn(std::make_shared<GatedConn>(s, gate));
    // Reads through the buffer of bc, so bytes the client sent right behind its Connect stay
    // available to the TCP handler.
    ConnReader r(bc->Reader());
    auto connect = co_await ReadConnect(r);
    if (!connect) {
      (void)s->Close();
      co_return;
    }
    // The command is read first and only then held, as streams may arrive before the one carrying
    // Authenticate.
    bool ok = co_await h->authenticated();
    if (!ok) {
      s->CancelRead(0);
      (void)s->Close();
      co_return;
    }
    // The handler gets the connection before the client has its answer, since its result decides
    // that answer. It may read at once, but its writes wait at the gate.
    auto handled = h->server->opt_.HandleTcpFn(bc, connect->ADDR.SocksAddr());
    std::vector<uint8_t> rep;
    Response{handled ? kRepSucceeded : kRepFailed}.AppendTo(rep);
    // Written to s and not to bc: a write through bc would wait for the gate, which opens only
    // after this write.
    auto w = co_await s->Write(rep);
    if (!handled || !w) {
      (void)bc->Close();
      co_return;
    }
    gate.Set();
  }

  static Task<void> run(std::shared_ptr<Handler> h) {
    Spawn(timer(h), "tuic auth timer");
    Spawn(uniLoop(h), "tuic uni streams");
    Spawn(bidiLoop(h), "tuic streams");
    Spawn(datagramLoop(h), "tuic datagrams");
    co_return;
  }
};

Result<std::shared_ptr<Server>> Server::New(ServerOption opt, net::PacketConnPtr pc) {
  auto l = quic::Listen(std::move(pc), opt.QuicConfig);
  // QuicConfig is read by Listen before opt is moved into the server.
  if (!l) return Fail(l.error());
  return std::shared_ptr<Server>(new Server(std::move(opt), std::move(*l)));
}

Task<Status> Server::Serve() {
  // Keeps the server alive while the accept loop runs.
  auto self = shared_from_this();
  for (;;) {
    auto c = co_await listener_->Accept(Context::Background());
    if (!c) co_return Fail(c.error());
    (void)SetCongestionController(**c, opt_.CongestionController);
    auto id = common::uuid::NewV4();
    if (!id) co_return Fail(id.error());
    auto h = std::make_shared<Handler>();
    // A fresh id for each connection, used in the names AssocAddr builds.
    h->uuid = id->String();
    h->server = self;
    h->conn = *c;
    Spawn(Handler::run(h), "tuic connection");
  }
}

Status Server::Close() { return listener_->Close(); }

bool Server::accepts(const Token& token) const {
  bool found = false;
  // CRYPTO_memcmp takes the same time wherever the bytes differ, and the loop does not stop at a
  // match, so timing does not tell how close a guess was. With no tokens configured, nothing is
  // accepted.
  for (const auto& t : opt_.Tokens) found |= CRYPTO_memcmp(t.data(), token.data(), t.size()) == 0;
  return found;
}

}  // namespace core::transport::tuic
