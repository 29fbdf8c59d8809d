/*
 * Runs a Hysteria server inside the test process, over a set of loopback UDP sockets that the QUIC
 * layer sees as one packet connection. Datagrams pass from a read loop per socket through one
 * queue to ReadFrom, which hides a client's port changes, and WriteTo undoes that mapping for
 * replies. An accepted connection first completes its handshake on the control stream; only then
 * are its datagrams and further streams served. The coroutines share a State through shared_ptr,
 * so it stays valid for them after the server object is gone.
 */
#include "testing/hysteria_server.hpp"

#include <openssl/crypto.h>

#include <fstream>
#include <sstream>

#include "core/common/net/relay.hpp"
#include "core/common/net/tcp.hpp"
#include "core/transport/hysteria/congestion/brutal.hpp"
#include "core/transport/hysteria/conns/udp/obfs.hpp"
#include "core/transport/hysteria/conns/wechat/wechat.hpp"
#include "core/transport/hysteria/core/frag.hpp"
#include "core/transport/hysteria/utils/utils.hpp"
#include "testing/quic_server.hpp"

namespace testing_support {

namespace net = core::common::net;
using core::common::task::Task;

Task<Result<net::PacketConnPtr>> LoopbackPacketDialer::ListenPacket(net::AddrPort) {
  auto s = net::ListenUdp(net::AddrPort{net::IP(boost::asio::ip::address_v4::loopback()), 0});
  if (!s) co_return Fail(s.error());
  opened_.fetch_add(1);
  {
    std::lock_guard l(mu_);
    // Held weakly, so this list does not keep a socket open after its user lets go of it.
    sockets_.push_back(*s);
  }
  co_return net::PacketConnPtr(*s);
}

std::vector<std::weak_ptr<net::UdpConn>> LoopbackPacketDialer::Sockets() const {
  std::lock_guard l(mu_);
  return sockets_;
}

Task<Result<net::AddrPort>> LoopbackPacketDialer::RemoteAddr(std::string address) {
  auto hp = net::SplitHostPort(address);
  if (!hp) co_return Fail(hp.error());
  // No name lookup takes place here: localhost is swapped for its literal, and other hosts go to
  // ParseAddrPort unchanged.
  if (hp->first == "localhost") address = net::JoinHostPort("127.0.0.1", hp->second);
  co_return net::ParseAddrPort(address);
}

// Needs ports to be at least 1, since sockets_.front() is read below. If one socket fails to open
// the result is nullptr, and the destructor of the partly built object closes those already open.
std::shared_ptr<PortRangeSocket> PortRangeSocket::Open(size_t ports, Wrap wrap) {
  std::shared_ptr<PortRangeSocket> p(new PortRangeSocket());
  for (size_t i = 0; i < ports; ++i) {
    auto s = net::ListenUdp(net::AddrPort{net::IP(boost::asio::ip::address_v4::loopback()), 0});
    if (!s) return nullptr;
    p->ports_.push_back((*s)->LocalAddr().ip->port);
    p->sockets_.push_back(wrap ? wrap(*s) : net::PacketConnPtr(*s));
  }
  p->executor_ = p->sockets_.front()->GetExecutor();
  // The read loops share this queue and their own socket but hold no reference to the
  // PortRangeSocket. Such a reference would keep its destructor, which closes the sockets, from
  // running.
  p->queue_ = std::make_shared<core::common::task::Channel<packet>>(1024, p->executor_);
  for (size_t i = 0; i < p->sockets_.size(); ++i) {
    core::common::task::Spawn(p->sockets_[i]->GetExecutor(), readLoop(p->sockets_[i], i, p->queue_),
                              "hysteria test port");
  }
  return p;
}

PortRangeSocket::~PortRangeSocket() { (void)Close(); }

Task<void> PortRangeSocket::readLoop(net::PacketConnPtr s, size_t index,
                                     std::shared_ptr<core::common::task::Channel<packet>> q) {
  std::vector<uint8_t> buf(65535);
  for (;;) {
    auto r = co_await s->ReadFrom(buf);
    if (!r) {
      // Only a closed socket ends the loop; after other read errors it goes on with the next
      // datagram.
      if (r.error() == core::common::errors::ErrClosed) co_return;
      continue;
    }
    // The bytes are copied because the next read reuses buf. A datagram the queue does not take is
    // dropped, which QUIC handles like loss on the network.
    packet p{{buf.begin(), buf.begin() + static_cast<ptrdiff_t>(r->first)}, r->second, index};
    (void)q->TrySend(std::move(p));
  }
}

std::string PortRangeSocket::PortList() const {
  std::string list;
  for (uint16_t p : ports_) list += (list.empty() ? "" : ",") + std::to_string(p);
  return list;
}

namespace {

// The source id of a long-header packet (after the version and the destination id); empty for a
// short header, a cut one or a zero-length id.
std::vector<uint8_t> sourceID(std::span<const uint8_t> d) {
  // Byte 5 is the length of the destination id, and the source id's length byte follows that id.
  // With d[5] = 8 the length is at offset 14 and the source id starts at 15, so at least 15 bytes
  // must be there before the length is read.
  if (d.size() < 7 || !(d[0] & 0x80) || d.size() < 6u + d[5] + 1) return {};
  const size_t at = 6u + d[5];
  const size_t len = d[at];
  if (d.size() < at + 1 + len) return {};
  return {d.begin() + static_cast<ptrdiff_t>(at + 1), d.begin() + static_cast<ptrdiff_t>(at + 1 + len)};
}

}  // namespace

std::vector<uint16_t> PortRangeSocket::PortsUsed() const {
  std::lock_guard l(mu_);
  return {used_.begin(), used_.end()};
}

// Takes the next datagram from whichever port it came in on and chooses the address to show for
// it: by the server's connection id, then by the client's source id, else the real sender. The
// real sender and socket are kept in routes_ for WriteTo.
Task<Result<std::pair<size_t, net::AddrPort>>> PortRangeSocket::ReadFrom(std::span<uint8_t> buf) {
  auto p = co_await queue_->Receive();
  if (!p) co_return Fail(p.error());
  net::AddrPort shown = p->from;
  {
    std::lock_guard l(mu_);
    used_.insert(ports_[p->socket]);
    // The destination id: after the version and its length byte in a long header, right after
    // the first byte in a short one.
    std::vector<uint8_t> dcid;
    const auto& d = p->data;
    if (!d.empty() && (d[0] & 0x80) && d.size() > 6 && d.size() >= 6u + d[5]) {
      dcid.assign(d.begin() + 6, d.begin() + 6 + d[5]);
    } else if (!d.empty() && cidLen_ > 0 && d.size() > cidLen_) {
      // A short header does not state the id's length, so the length WriteTo last learned is used,
      // which requires server ids of one size. With cidLen_ = 8 the id is bytes 1 to 8.
      dcid.assign(d.begin() + 1, d.begin() + 1 + static_cast<ptrdiff_t>(cidLen_));
    }
    // An empty dcid finds nothing here, because WriteTo stores no empty ids.
    if (auto it = byCID_.find(dcid); it != byCID_.end()) {
      shown = it->second;
    } else if (auto scid = sourceID(d); !scid.empty()) {
      // Until the client has the server's id it sends long headers to its own choice of id:
      // known by the client's source id, so that an Initial sent again after a hop is the same
      // address to the QUIC layer, and the answers go to the port it now sends from.
      shown = byClientCID_.try_emplace(std::move(scid), p->from).first->second;
    }
    // Overwritten by each datagram, so replies follow the latest hop. If a client shown as port
    // 5000 now sends from 6000 to socket 2, the entry for 5000 becomes {6000, 2}.
    routes_[shown.String()] = route{p->from, p->socket};
  }
  // A datagram longer than buf is cut to fit without an error.
  const size_t n = std::min(buf.size(), p->data.size());
  std::copy_n(p->data.begin(), n, buf.begin());
  co_return std::pair<size_t, net::AddrPort>{n, shown};
}

Task<Result<size_t>> PortRangeSocket::WriteTo(std::span<const uint8_t> buf, const net::AddrPort& to) {
  // Used when the address has no route yet: straight to it, through the first socket.
  route r{to, 0};
  {
    std::lock_guard l(mu_);
    // The server's own id, from the source id of its long-header packets.
    if (auto scid = sourceID(buf); !scid.empty()) {
      // The size has to be read before scid is moved into the map.
      cidLen_ = scid.size();
      // QUIC passes the shown address as to, so later datagrams bearing this id get that same
      // address in ReadFrom.
      byCID_[std::move(scid)] = to;
    }
    if (auto it = routes_.find(to.String()); it != routes_.end()) r = it->second;
  }
  // The lock is released before this suspension. sockets_ does not change after Open and needs no
  // lock.
  co_return co_await sockets_[r.socket]->WriteTo(buf, r.real);
}

core::common::errors::Status PortRangeSocket::Close() {
  // queue_ is still null when Open gave up early. Closing the sockets then ends their read loops.
  // The destructor calls Close again after an explicit one.
  if (queue_) queue_->Close();
  for (auto& s : sockets_) (void)s->Close();
  return {};
}

net::Addr PortRangeSocket::LocalAddr() const { return sockets_.front()->LocalAddr(); }

namespace hy = core::transport::hysteria;
namespace quic = core::transport::quic;
using core::common::task::Context;
using core::common::task::Spawn;

// Shared by the server object and its coroutines. opt is written before the accept loop starts and
// only read afterwards; mu guards the plain records, while the fragment counters are atomic.
struct HysteriaServer::State {
  HysteriaServerOption opt;
  mutable std::mutex mu;
  int connections = 0;
  std::vector<std::vector<uint8_t>> hellos, requests;
  std::vector<uint64_t> closeCodes;
  // Weak, so that keeping the list does not prolong a connection's life.
  std::vector<std::weak_ptr<quic::Connection>> live;
  std::atomic<int> fragIn{0}, fragOut{0};

  // Goes through all entries without stopping at a match. The sizes are compared first because
  // CRYPTO_memcmp reads a.size() bytes from both buffers.
  bool accepts(const std::vector<uint8_t>& auth) const {
    if (opt.Auth.empty()) return true;
    bool found = false;
    for (const auto& a : opt.Auth) {
      found |= a.size() == auth.size() && CRYPTO_memcmp(a.data(), auth.data(), a.size()) == 0;
    }
    return found;
  }
};

namespace {

using State = HysteriaServer::State;

// A limit of 0 means none: lower(500, 0) is 500 and lower(500, 200) is 200.
uint64_t lower(uint64_t want, uint64_t limit) { return limit == 0 ? want : std::min(want, limit); }

// The target of a request: an IP literal, or localhost.
Result<net::AddrPort> target(const std::string& host, uint16_t port) {
  auto ip = net::ParseIP(host == "localhost" ? "127.0.0.1" : host);
  if (!ip) return core::Fail(ip.error());
  return net::AddrPort{*ip, port};
}

// One UDP session of a connection: a socket of its own toward the targets.
struct udpSession {
  std::shared_ptr<net::UdpConn> socket;
};
// mu guards the map and the counter, which the datagram loop and the stream coroutines of one
// connection share.
struct udpSessions {
  std::mutex mu;
  uint32_t next = 1;
  std::map<uint32_t, std::shared_ptr<udpSession>> m;
};

// Sends m back, cut into fragments when it does not fit one datagram.
void sendMessage(State& st, quic::Connection& c, hy::core::udpMessage m) {
  // The whole message is tried first, because the size limit is learned from the error of a send
  // that was too large. After other errors the message is dropped.
  std::vector<uint8_t> d;
  if (!m.AppendTo(d)) return;
  auto sent = c.SendDatagram(d);
  const auto largest = sent ? std::nullopt : quic::MaxDatagramPayload(sent.error());
  if (sent || !largest) return;
  // The remainder is 0 to 65534, so the id is 1 to 65535 and never 0. The fragments share it,
  // which lets the receiver join them.
  m.MsgID = static_cast<uint16_t>(1 + hy::utils::RandomUint64() % 65535);
  auto frags = hy::core::fragUDPMessage(m, static_cast<size_t>(*largest));
  if (!frags) return;
  // Counts messages, not fragments.
  st.fragOut.fetch_add(1);
  for (const auto& f : *frags) {
    d.clear();
    // Once one fragment fails the rest are not sent, as the message could no longer be completed.
    if (!f.AppendTo(d) || !c.SendDatagram(d)) return;
  }
}

// Carries answers from the targets back to the client. It ends when serveStream closes the socket,
// which makes the read fail.
Task<void> sessionReplies(std::shared_ptr<State> st, quic::ConnectionPtr c, uint32_t id,
                          std::shared_ptr<net::UdpConn> sock) {
  std::vector<uint8_t> buf(65535);
  for (;;) {
    auto r = co_await sock->ReadFrom(buf);
    if (!r) co_return;
    hy::core::udpMessage m{id,
                           net::Unmap(r->second.addr).to_string(),
                           r->second.port,
                           0,
                           0,
                           1,
                           {buf.begin(), buf.begin() + static_cast<ptrdiff_t>(r->first)}};
    sendMessage(*st, *c, std::move(m));
  }
}

// Runs once per connection, so the defragger is used by this coroutine alone and needs no lock.
Task<void> datagrams(std::shared_ptr<State> st, quic::ConnectionPtr c, std::shared_ptr<udpSessions> sessions) {
  hy::core::defragger defrag;
  for (;;) {
    auto d = co_await c->ReceiveDatagram(Context::Background());
    if (!d) co_return;
    auto m = hy::core::ParseUDPMessage(*d);
    if (!m) continue;
    // Read before Feed, which takes the message by move.
    const bool fragment = m->FragCount > 1;
    auto whole = defrag.Feed(std::move(*m));
    if (!whole) continue;
    if (fragment) st->fragIn.fetch_add(1);
    // This reference keeps the session alive during the write below even if its stream ends and
    // erases it from the map.
    std::shared_ptr<udpSession> s;
    {
      std::lock_guard l(sessions->mu);
      if (auto it = sessions->m.find(whole->SessionID); it != sessions->m.end()) s = it->second;
    }
    auto to = target(whole->Host, whole->Port);
    // Data for an unknown session or a host that is not a literal is dropped without an answer.
    if (!s || !to) continue;
    (void)co_await s->socket->WriteTo(whole->Data, *to);
  }
}

Task<void> relayTCP(quic::StreamPtr s, net::AddrPort to) {
  auto t = co_await net::DialTcp(Context::Background(), to);
  std::vector<uint8_t> resp;
  (void)hy::core::serverResponse{t.has_value(), 0, t ? "" : t.error().Message()}.AppendTo(resp);
  // The write comes first in the condition, so the client is told of a failed dial before the
  // stream is closed.
  if (!co_await s->Write(resp) || !t) {
    (void)s->Close();
    co_return;
  }
  co_await net::Relay(s, *t);
}

Task<void> serveStream(std::shared_ptr<State> st, quic::ConnectionPtr c, quic::StreamPtr s,
                       std::shared_ptr<udpSessions> sessions) {
  auto req = co_await hy::core::ReadClientRequest(*s);
  if (!req) {
    (void)s->Close();
    co_return;
  }
  {
    std::vector<uint8_t> raw;
    (void)req->AppendTo(raw);
    std::lock_guard l(st->mu);
    // Recorded before the request is judged, so blocked ones are listed too.
    st->requests.push_back(std::move(raw));
  }
  if (!req->UDP) {
    auto to = target(req->Host, req->Port);
    // A host name other than localhost does not parse as an address and is refused in the same way
    // as the blocked host.
    if (req->Host == st->opt.BlockedHost || !to) {
      std::vector<uint8_t> resp;
      (void)hy::core::serverResponse{false, 0, "blocked"}.AppendTo(resp);
      (void)co_await s->Write(resp);
      // Reads on (what a fast-open client sent early is dropped) until the client closes.
      (void)s->CloseWrite();
      std::vector<uint8_t> drop(1024);
      for (;;) {
        auto n = co_await s->Read(drop);
        if (!n) break;
      }
      (void)s->Close();
      co_return;
    }
    co_await relayTCP(s, *to);
    co_return;
  }
  auto sock = net::ListenUdp(net::AddrPort{net::IP(boost::asio::ip::address_v4::loopback()), 0});
  if (!sock) co_return;
  uint32_t id = 0;
  {
    std::lock_guard l(sessions->mu);
    id = sessions->next++;
    // Entered before the response is written, so the first datagram of a client that has just
    // learned its id finds the session.
    sessions->m[id] = std::make_shared<udpSession>(udpSession{*sock});
  }
  std::vector<uint8_t> resp;
  (void)hy::core::serverResponse{true, id, ""}.AppendTo(resp);
  if (co_await s->Write(resp)) {
    Spawn(sessionReplies(st, c, id, *sock), "hysteria test udp replies");
    // The session lives as long as its stream.
    std::vector<uint8_t> buf(1024);
    for (;;) {
      auto n = co_await s->Read(buf);
      if (!n) break;
    }
  }
  (void)(*sock)->Close();
  (void)s->Close();
  std::lock_guard l(sessions->mu);
  sessions->m.erase(id);
}

Task<void> serveConnection(std::shared_ptr<State> st, quic::ConnectionPtr c) {
  auto control = co_await c->AcceptStream(Context::Background());
  if (!control) co_return;
  // The fixed part is 19 bytes: one leading byte, two 8-byte rates and a 2-byte length of the
  // authentication that follows.
  std::vector<uint8_t> head(19);
  if (!co_await net::ReadFull(**control, head) || head[0] != 3) {
    (void)c->CloseWithError(1, "protocol error");
    co_return;
  }
  // The length is big-endian: bytes 0x01 0x02 give 258. With length 0 the second read is skipped.
  std::vector<uint8_t> auth((size_t{head[17]} << 8) | head[18]);
  if (!auth.empty() && !co_await net::ReadFull(**control, auth)) co_return;
  uint64_t clientSend = 0, clientRecv = 0;
  for (int i = 1; i < 9; ++i) clientSend = (clientSend << 8) | head[i];
  for (int i = 9; i < 17; ++i) clientRecv = (clientRecv << 8) | head[i];
  {
    std::lock_guard l(st->mu);
    auto raw = head;
    raw.insert(raw.end(), auth.begin(), auth.end());
    // Kept before the authentication is checked, so refused clients appear as well.
    st->hellos.push_back(std::move(raw));
  }
  const bool ok = st->accepts(auth);
  // The directions cross over: the server sends at what the client can receive. With clientRecv
  // 1000 and MaxSendBPS 600 the server sends at 600. A refusal carries zero rates and the message.
  hy::core::serverHello hello{ok, ok ? lower(clientRecv, st->opt.MaxSendBPS) : 0,
                              ok ? lower(clientSend, st->opt.MaxRecvBPS) : 0, ok ? "" : st->opt.RefuseMessage};
  std::vector<uint8_t> out;
  (void)hello.AppendTo(out);
  if (!co_await (*control)->Write(out)) co_return;
  if (!ok) co_return;  // the client closes the connection
  // With a rate of 0 there is nothing to pace by, so the transport's own controller stays.
  if (st->opt.Brutal && hello.SendBPS > 0) {
    (void)c->SetCongestionController(
        std::make_unique<hy::congestion::BrutalSender>(static_cast<int64_t>(hello.SendBPS)));
  }
  auto sessions = std::make_shared<udpSessions>();
  Spawn(datagrams(st, c, sessions), "hysteria test datagrams");
  for (;;) {
    auto s = co_await c->AcceptStream(Context::Background());
    if (!s) co_return;
    Spawn(serveStream(st, c, *s, sessions), "hysteria test stream");
  }
}

// Records how the connection ended.
Task<void> watch(std::shared_ptr<State> st, quic::ConnectionPtr c) {
  (void)co_await c->Done();
  // Read after Done, once the connection has ended. Ends without an application code leave no
  // record.
  auto e = c->Err();
  if (!e) co_return;
  if (auto code = quic::ApplicationErrorCode(*e)) {
    std::lock_guard l(st->mu);
    st->closeCodes.push_back(*code);
  }
}

Task<void> acceptLoop(std::shared_ptr<State> st, quic::ListenerPtr l) {
  for (;;) {
    auto c = co_await l->Accept(Context::Background());
    if (!c) co_return;
    {
      std::lock_guard g(st->mu);
      ++st->connections;
      st->live.push_back(*c);
    }
    // A coroutine of its own, so the close is recorded even when serveConnection has returned
    // early.
    Spawn(watch(st, *c), "hysteria test watch");
    Spawn(serveConnection(st, *c), "hysteria test connection");
  }
}

}  // namespace

// A failure leaves listener_ null, which Ready reports, so tests should check that first; Port and
// PortList also need socket_.
HysteriaServer::HysteriaServer(const Certificate& cert, HysteriaServerOption opt) : state_(std::make_shared<State>()) {
  hy::obfs::ObfuscatorPtr obfs;
  if (!opt.Obfs.empty()) obfs = hy::obfs::NewXPlusObfuscator(opt.Obfs);
  const bool wechat = opt.Protocol == "wechat-video";
  socket_ = PortRangeSocket::Open(std::max<size_t>(opt.Ports, 1), [obfs, wechat](net::PacketConnPtr s) {
    if (wechat) {
      hy::obfs::ObfuscatorPtr o = obfs ? obfs : std::make_shared<hy::obfs::DummyObfuscator>();
      return net::PacketConnPtr(std::make_shared<hy::conns::wechat::ObfsWeChatUDPConn>(std::move(s), o, 0));
    }
    if (obfs) return net::PacketConnPtr(std::make_shared<hy::conns::udp::ObfsUDPConn>(std::move(s), obfs));
    return s;
  });
  if (!socket_) return;
  auto cfg = QuicServerConfig(cert, {"hysteria"});
  cfg.EnableDatagrams = true;
  cfg.Transport.MaxIncomingStreams = opt.MaxIncomingStreams;
  // Moved only after the last use of opt above, and before the accept loop starts reading it.
  state_->opt = std::move(opt);
  auto l = quic::Listen(socket_, std::move(cfg));
  if (!l) return;
  listener_ = *l;
  Spawn(acceptLoop(state_, listener_), "hysteria test accept");
}

HysteriaServer::~HysteriaServer() {
  if (listener_) (void)listener_->Close();
}

std::string HysteriaServer::PortList() const { return socket_->PortList(); }

void HysteriaServer::DropConnections() {
  std::vector<std::weak_ptr<quic::Connection>> live;
  {
    std::lock_guard l(state_->mu);
    // The list is taken under the lock but the connections are closed outside it, since watch and
    // acceptLoop lock the same mutex. Connections accepted later start a new list.
    live.swap(state_->live);
  }
  for (auto& w : live) {
    if (auto c = w.lock()) (void)c->CloseWithError(0x100, "restart");
  }
}

int HysteriaServer::Connections() const {
  std::lock_guard l(state_->mu);
  // Counts accepted connections, including those later refused or already ended.
  return state_->connections;
}

std::vector<std::vector<uint8_t>> HysteriaServer::Hellos() const {
  std::lock_guard l(state_->mu);
  // Returns a copy made under the lock, so a test can inspect it while the server keeps running.
  return state_->hellos;
}

std::vector<std::vector<uint8_t>> HysteriaServer::Requests() const {
  std::lock_guard l(state_->mu);
  return state_->requests;
}

int HysteriaServer::FragmentedIn() const { return state_->fragIn.load(); }
int HysteriaServer::FragmentedOut() const { return state_->fragOut.load(); }

std::vector<uint64_t> HysteriaServer::CloseCodes() const {
  std::lock_guard l(state_->mu);
  return state_->closeCodes;
}

}  // namespace testing_support
