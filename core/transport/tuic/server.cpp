#include "core/transport/tuic/server.hpp"

#include <openssl/crypto.h>

#include "core/common/net/bufferedconn.hpp"
#include "core/common/net/upstream.hpp"
#include "core/common/task/event.hpp"
#include "core/transport/tuic/congestion.hpp"

namespace core::transport::tuic {

using common::task::Context;
using common::task::Event;
using common::task::Spawn;

namespace {

// Streams and datagrams a connection may have waiting for its authentication: an
// unauthenticated peer cannot make the server hold unbounded work.
constexpr int kMaxPendingBeforeAuth = 32;

// The stream as the owner sees it: its writes wait until the server's Response is on the
// stream, so no relayed byte can come before it whatever the scheduling.
class GatedConn final : public net::ConnWrapper {
 public:
  GatedConn(net::ConnPtr c, Event gate) : ConnWrapperOf(std::move(c)), gate_(std::move(gate)) {}
  Task<Result<size_t>> Write(std::span<const uint8_t> buf) override {
    if (auto st = co_await gate_.Wait(); !st) co_return Fail(st.error());
    co_return co_await conn_->Write(buf);
  }

 private:
  Event gate_;
};

}  // namespace

struct Server::Handler : std::enable_shared_from_this<Handler> {
  std::shared_ptr<Server> server;
  quic::ConnectionPtr conn;
  Event authDone;
  std::atomic<bool> decided{false};
  std::atomic<bool> authOk{false};
  std::atomic<int> pending{0};

  // The one decision of the connection: a failure closes it with code.
  void decide(bool ok, uint64_t code) {
    if (decided.exchange(true)) return;
    authOk = ok;
    if (!ok) (void)conn->CloseWithError(code);
    authDone.Set();
  }

  // Waits for the decision; false when the connection is not authenticated or too much already
  // waits.
  Task<bool> authenticated() {
    if (!authDone.IsSet()) {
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
      if (auth) h->decide(h->server->accepts(auth->TKN), kCloseAuthFailed);
    }
    // Packet and Dissociate wait for the UDP relay; Heartbeat and anything else mean nothing.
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
    ConnReader r(bc->Reader());
    auto connect = co_await ReadConnect(r);
    if (!connect) {
      (void)s->Close();
      co_return;
    }
    bool ok = co_await h->authenticated();
    if (!ok) {
      s->CancelRead(0);
      (void)s->Close();
      co_return;
    }
    auto handled = h->server->opt_.HandleTcpFn(bc, connect->ADDR.SocksAddr());
    std::vector<uint8_t> rep;
    Response{handled ? kRepSucceeded : kRepFailed}.AppendTo(rep);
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
    co_return;
  }
};

Result<std::shared_ptr<Server>> Server::New(ServerOption opt, net::PacketConnPtr pc) {
  auto l = quic::Listen(std::move(pc), opt.QuicConfig);
  if (!l) return Fail(l.error());
  return std::shared_ptr<Server>(new Server(std::move(opt), std::move(*l)));
}

Task<Status> Server::Serve() {
  auto self = shared_from_this();
  for (;;) {
    auto c = co_await listener_->Accept(Context::Background());
    if (!c) co_return Fail(c.error());
    (void)SetCongestionController(**c, opt_.CongestionController);
    auto h = std::make_shared<Handler>();
    h->server = self;
    h->conn = *c;
    Spawn(Handler::run(h), "tuic connection");
  }
}

Status Server::Close() { return listener_->Close(); }

bool Server::accepts(const Token& token) const {
  bool found = false;
  for (const auto& t : opt_.Tokens) found |= CRYPTO_memcmp(t.data(), token.data(), t.size()) == 0;
  return found;
}

}  // namespace core::transport::tuic
