/*
 * Carries proxied TCP connections and UDP sessions over one shared QUIC connection. DialTCP and
 * DialUDP both get their stream from openStreamWithReconnect, which connects on demand, one caller
 * at a time. connectToServer does the handshake, starts a datagram task with a fresh session
 * table, then publishes connection, control stream and table together under sessionMu_. Incoming
 * datagrams pass through handleMessage and its defragmenter into the queue of their session, where
 * quicPktConn picks them up.
 */
#include "core/transport/hysteria/core/client.hpp"

#include "core/common/format/format.hpp"

namespace core::transport::hysteria::core {

namespace task = common::task;
using common::format::Errorf;

namespace {

constexpr auto kOpenControlStreamTimeout = std::chrono::seconds(10);
// The handshake on the control stream: a server that never answers does not hold the client.
constexpr auto kHandshakeTimeout = std::chrono::seconds(10);

// Closing a request's stream abandons its reading side too.
void closeStream(const quic::StreamPtr& s) {
  s->CancelRead(0);
  (void)s->Close();
}

// The server's answer on a request's stream; a failure or a refusal closes the stream.
Task<Result<serverResponse>> readAnswer(const quic::StreamPtr& s) {
  auto resp = co_await ReadServerResponse(*s);
  if (!resp) {
    closeStream(s);
    co_return Fail(resp.error());
  }
  // A refusal is a well-formed answer, so it has to be turned into an error here; the server's
  // message goes along for the caller.
  if (!resp->OK) {
    closeStream(s);
    co_return Fail(Errorf("connection rejected: %s", resp->Message));
  }
  co_return std::move(*resp);
}

// A proxied TCP connection: one stream, its answer read at dial time or, with fast open, at the
// first read.
class quicConn final : public net::Conn {
 public:
  quicConn(quic::StreamPtr s, net::Addr local, net::Addr remote, bool established)
      : s_(std::move(s)), local_(std::move(local)), remote_(std::move(remote)), established_(established) {}

  Task<Result<size_t>> Read(std::span<uint8_t> buf) override {
    // With fast open the server's answer still lies ahead of the proxied bytes, and it must be
    // taken off first or the caller would receive it as data. A refusal therefore shows up at this
    // read and not at dial time, with the stream already closed by readAnswer.
    if (!established_) {
      auto resp = co_await readAnswer(s_);
      if (!resp) co_return Fail(resp.error());
      established_ = true;
    }
    co_return co_await s_->Read(buf);
  }
  Task<Result<size_t>> Write(std::span<const uint8_t> buf) override { return s_->Write(buf); }
  Status Close() override {
    closeStream(s_);
    return {};
  }
  // Leaves the reading side alone, unlike Close, so the rest of the reply can still be read.
  Status CloseWrite() override { return s_->CloseWrite(); }
  net::Addr LocalAddr() const override { return local_; }
  net::Addr RemoteAddr() const override { return remote_; }
  Status SetDeadline(net::Deadline t) override { return s_->SetDeadline(t); }
  Status SetReadDeadline(net::Deadline t) override { return s_->SetReadDeadline(t); }
  Status SetWriteDeadline(net::Deadline t) override { return s_->SetWriteDeadline(t); }
  task::Executor GetExecutor() const override { return s_->GetExecutor(); }

 private:
  quic::StreamPtr s_;
  net::Addr local_;
  net::Addr remote_;
  bool established_;  // touched by the reader alone
};

// One UDP session: its stream held open, its datagrams through the connection.
class quicPktConn final : public UDPConn {
 public:
  quicPktConn(quic::ConnectionPtr session, quic::StreamPtr stream, std::function<void()> closeFunc, uint32_t id,
              std::shared_ptr<Client::sessionQueue> msgCh)
      : Session(std::move(session)),
        Stream(std::move(stream)),
        CloseFunc(std::move(closeFunc)),
        UDPSessionID(id),
        MsgCh(std::move(msgCh)) {}
  // Dropping the last reference ends the session too. This works because holdSession keeps only a
  // weak reference.
  ~quicPktConn() override { (void)Close(); }

  Status Close() override {
    // The user, the destructor and holdSession can all arrive here; the exchange lets one of them
    // through and the others return success.
    if (closed_.exchange(true)) return {};
    // Takes the queue out of the table before the stream is given up, so later lookups by the
    // datagram task no longer find this session.
    CloseFunc();
    Stream->CancelRead(0);
    return Stream->Close();
  }
  net::Addr LocalAddr() const override { return Session->LocalAddr(); }
  Task<Result<std::pair<std::vector<uint8_t>, std::string>>> ReadFrom() override {
    auto m = co_await MsgCh->Receive();
    if (!m) co_return Fail(Error("closed"));
    co_return std::pair{std::move(m->Data), AddrText(m->Host, m->Port)};
  }
  Status SetDeadline(net::Deadline t) override { return Stream->SetDeadline(t); }
  Status SetReadDeadline(net::Deadline t) override { return Stream->SetReadDeadline(t); }
  Status SetWriteDeadline(net::Deadline t) override { return Stream->SetWriteDeadline(t); }
  task::Executor GetExecutor() const override { return Stream->GetExecutor(); }

  Status WriteTo(std::span<const uint8_t> payload, const std::string& addr) override {
    auto hp = utils::SplitHostPort(addr);
    if (!hp) return Fail(hp.error());
    udpMessage m{UDPSessionID, hp->first, hp->second, 0, 0, 1, {payload.begin(), payload.end()}};
    std::vector<uint8_t> d;
    if (auto st = m.AppendTo(d); !st) return st;
    auto st = Session->SendDatagram(d);
    if (st) return st;
    // Only a too-large error that also yields a size limit leads on to fragments; other failures
    // go back to the caller as they are.
    const auto largest = quic::MaxDatagramPayload(st.error());
    if (st.error() != quic::ErrDatagramTooLarge || !largest) return st;
    // The remainder is 0 to 65534, so adding one gives 1 to 65535 and zero is never used. It is
    // set before the split because the fragments are made from m.
    m.MsgID = static_cast<uint16_t>(1 + utils::RandomUint64() % 65535);
    auto frags = fragUDPMessage(m, static_cast<size_t>(*largest));
    if (!frags) return Fail(frags.error());
    for (const auto& f : *frags) {
      // AppendTo adds to what is already there. Without this, the first fragment would follow the
      // whole message and each later one its predecessors.
      d.clear();
      if (auto a = f.AppendTo(d); !a) return a;
      if (auto s = Session->SendDatagram(d); !s) return s;
    }
    return {};
  }

  const quic::ConnectionPtr Session;
  const quic::StreamPtr Stream;

 private:
  std::function<void()> CloseFunc;
  uint32_t UDPSessionID;
  std::shared_ptr<Client::sessionQueue> MsgCh;
  std::atomic<bool> closed_{false};
};

// Reads and drops what arrives on the session's stream until it ends; then the session ends.
Task<void> holdSession(quic::StreamPtr s, std::weak_ptr<quicPktConn> pc) {
  std::vector<uint8_t> buf(1024);
  for (;;) {
    auto n = co_await s->Read(buf);
    if (!n) break;
  }
  // The lock fails when the user has already let the session go, and then its destructor has done
  // the closing.
  if (auto p = pc.lock()) (void)p->Close();
}

}  // namespace

Result<ClientPtr> NewClient(ClientOption opt) {
  if (opt.Protocol.empty()) opt.Protocol = "udp";
  if (opt.HopInterval.count() <= 0) opt.HopInterval = std::chrono::seconds(10);
  // The constructor is private, which make_shared could not reach; this function is a friend.
  return ClientPtr(new Client(std::move(opt)));
}

Client::~Client() {
  // The datagram task holds the connection itself and not the client, so it would go on waiting if
  // the connection were not closed here.
  if (quicSession_) (void)quicSession_->CloseWithError(kCloseNoError);
}

quic::ConnectionPtr Client::Session() const {
  std::lock_guard l(sessionMu_);
  return quicSession_;
}

Task<Status> Client::connectToServer(utils::PacketDialerPtr dialer) {
  auto dialed = co_await opt_.Transport.QUICDial(opt_.Protocol, opt_.ServerAddr, opt_.ServerPorts, opt_.QuicConfig,
                                                 opt_.Obfuscator, opt_.HopInterval, dialer);
  if (!dialed) co_return Fail(dialed.error());
  quic::ConnectionPtr conn = std::move(*dialed);
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), kOpenControlStreamTimeout);
  auto opened = co_await conn->OpenStream(ctx);
  cancel();
  if (!opened) {
    (void)conn->CloseWithError(kCloseProtocolError, "protocol error");
    co_return Fail(opened.error());
  }
  quic::StreamPtr control = std::move(*opened);
  // The version byte comes first; the hello is appended behind it and both go out in one write.
  std::vector<uint8_t> hello{kProtocolVersion};
  if (auto st = clientHello{opt_.SendBPS, opt_.RecvBPS, opt_.Auth}.AppendTo(hello); !st) {
    (void)conn->CloseWithError(kCloseProtocolError, "protocol error");
    co_return Fail(st.error());
  }
  (void)control->SetDeadline(std::chrono::steady_clock::now() + kHandshakeTimeout);
  auto w = co_await control->Write(hello);
  if (!w) {
    (void)conn->CloseWithError(kCloseProtocolError, "protocol error");
    co_return Fail(w.error());
  }
  auto sh = co_await ReadServerHello(*control);
  if (!sh) {
    (void)conn->CloseWithError(kCloseProtocolError, "protocol error");
    co_return Fail(sh.error());
  }
  (void)control->SetDeadline({});
  if (!sh->OK) {
    (void)conn->CloseWithError(kCloseAuthError, "auth error");
    co_return Fail(Errorf("auth error: %s", sh->Message));
  }
  // The rate the server accepts from us; a grant of nothing keeps the transport's controller
  // (a zero rate would never let a packet go).
  if (opt_.Congestion && sh->RecvBPS > 0) (void)conn->SetCongestionController(opt_.Congestion(sh->RecvBPS));
  // A table for each connection keeps session ids apart: after a reconnect, a datagram for id 5 on
  // the new connection cannot land in a queue registered as 5 on the old one.
  auto table = std::make_shared<sessionTable>();
  task::Spawn(handleMessage(conn, table), "hysteria datagrams");
  quic::ConnectionPtr old;
  {
    std::lock_guard l(sessionMu_);
    // Reached only after the server has accepted, so a failed attempt leaves the previous
    // connection and table in place.
    old = std::exchange(quicSession_, conn);
    controlStream_ = control;
    udpSessions_ = table;
  }
  // Done after the lock is released. Streams and sessions still on the old connection end with it.
  if (old) (void)old->CloseWithError(kCloseNoError);
  co_return Status{};
}

Task<Result<std::pair<quic::ConnectionPtr, quic::StreamPtr>>> Client::openStreamWithReconnect(
    utils::PacketDialerPtr dialer) {
  // Held until this coroutine returns, across the reconnect as well: dials that find the
  // connection dead at the same time wait for one replacement instead of each making their own. An
  // ordinary mutex is unsuited to being held over a co_await.
  auto held = co_await reconnectMutex_.Lock();
  if (!held) co_return Fail(held.error());
  quic::ConnectionPtr conn;
  {
    std::lock_guard l(sessionMu_);
    if (closed_) co_return Fail(Error("closed"));
    conn = quicSession_;
  }
  if (!conn) {
    if (auto st = co_await connectToServer(dialer); !st) co_return Fail(st.error());
    conn = Session();
  }
  auto s = conn->TryOpenStream();
  if (s) co_return std::pair{conn, std::move(*s)};
  // Out of stream credit on a live connection: that passes; anything else means it is dead.
  if (s.error() == quic::ErrStreamLimit && !conn->Err()) co_return Fail(s.error());
  // One retry only. If the new connection cannot open a stream either, its error goes to the
  // caller.
  if (auto st = co_await connectToServer(dialer); !st) co_return Fail(st.error());
  conn = Session();
  s = conn->TryOpenStream();
  if (!s) co_return Fail(s.error());
  co_return std::pair{conn, std::move(*s)};
}

Task<void> Client::handleMessage(quic::ConnectionPtr conn, std::shared_ptr<sessionTable> table) {
  // Local to this task, so partly received messages are never mixed between connections and need
  // no lock.
  defragger defrag;
  for (;;) {
    auto d = co_await conn->ReceiveDatagram(Context::Background());
    // The way out of the loop: receiving fails once the connection has ended. A datagram that does
    // not parse, below, is merely skipped.
    if (!d) co_return;
    auto m = ParseUDPMessage(*d);
    if (!m) continue;
    auto whole = defrag.Feed(std::move(*m));
    if (!whole) continue;
    std::shared_ptr<sessionQueue> q;
    {
      std::shared_lock l(table->mu);
      // The shared pointer is copied under the lock, so the queue survives a session closing at
      // this moment and the send can happen with the lock released.
      if (auto it = table->m.find(whole->SessionID); it != table->m.end()) q = it->second;
    }
    // An unknown session or a full queue drops the message.
    if (q) (void)q->TrySend(std::move(*whole));
  }
}

Task<Result<net::ConnPtr>> Client::DialTCP(std::string addr, utils::PacketDialerPtr dialer) {
  // Split before a stream is opened, so a malformed address costs neither a stream nor a
  // connection attempt.
  auto hp = utils::SplitHostPort(addr);
  if (!hp) co_return Fail(hp.error());
  auto opened = co_await openStreamWithReconnect(dialer);
  if (!opened) co_return Fail(opened.error());
  auto [conn, s] = std::move(*opened);
  std::vector<uint8_t> req;
  // The first field tells the two kinds of request apart: false here, true in DialUDP, which sends
  // an empty host and port 0 because each datagram names its own destination.
  if (auto st = clientRequest{false, hp->first, hp->second}.AppendTo(req); !st) {
    closeStream(s);
    co_return Fail(st.error());
  }
  if (auto w = co_await s->Write(req); !w) {
    closeStream(s);
    co_return Fail(w.error());
  }
  if (!opt_.FastOpen) {
    auto resp = co_await readAnswer(s);
    if (!resp) co_return Fail(resp.error());
  }
  // This is the address of the Hysteria server, not of the target in addr.
  net::Addr remote{"udp", conn->RemoteAddr(), ""};
  co_return net::ConnPtr(std::make_shared<quicConn>(s, conn->LocalAddr(), std::move(remote), !opt_.FastOpen));
}

Task<Result<UDPConnPtr>> Client::DialUDP(utils::PacketDialerPtr dialer) {
  auto opened = co_await openStreamWithReconnect(dialer);
  if (!opened) co_return Fail(opened.error());
  auto [conn, s] = std::move(*opened);
  std::vector<uint8_t> req;
  (void)clientRequest{true, "", 0}.AppendTo(req);
  if (auto w = co_await s->Write(req); !w) {
    closeStream(s);
    co_return Fail(w.error());
  }
  auto resp = co_await readAnswer(s);
  if (!resp) co_return Fail(resp.error());
  std::shared_ptr<sessionTable> table;
  {
    std::lock_guard l(sessionMu_);
    table = udpSessions_;
  }
  auto q = std::make_shared<sessionQueue>(kSessionQueueSize, s->GetExecutor());
  const uint32_t id = resp->UDPSessionID;
  {
    std::unique_lock l(table->mu);
    table->m[id] = q;
  }
  // Weak, so that a session its user still holds does not keep alive the table of a connection
  // already replaced.
  std::weak_ptr<sessionTable> weakTable = table;
  auto closeFunc = [weakTable, id, q] {
    auto t = weakTable.lock();
    if (!t) {
      q->Close();
      return;
    }
    std::unique_lock l(t->mu);
    // The queue is compared as well as the id. If the id has since been given to another session,
    // a late close of this one must not remove the newer entry.
    if (auto it = t->m.find(id); it != t->m.end() && it->second == q) t->m.erase(it);
    q->Close();
  };
  auto pc = std::make_shared<quicPktConn>(conn, s, std::move(closeFunc), id, q);
  task::Spawn(s->GetExecutor(), holdSession(s, pc), "hysteria udp session");
  co_return UDPConnPtr(pc);
}

Status Client::Close() {
  quic::ConnectionPtr conn;
  {
    std::lock_guard l(sessionMu_);
    // Set even when nothing was ever connected, so a later dial is refused instead of opening a
    // connection.
    closed_ = true;
    conn = quicSession_;
  }
  if (!conn) return {};
  return conn->CloseWithError(kCloseNoError);
}

}  // namespace core::transport::hysteria::core
