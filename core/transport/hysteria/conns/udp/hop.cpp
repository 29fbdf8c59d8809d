/*
 * Presents a series of short-lived UDP sockets as one connection. Each socket has a receive task
 * that feeds a shared bounded queue, which ReadFrom drains, while WriteTo uses the newest socket
 * and the port chosen with it. A timer task calls Hop, which turns the current socket into the
 * previous one and closes the one before that; a failing read then ends that socket's receive
 * task. connMutex_ guards the sockets, the port choice, the buffer sizes and closed_, and is not
 * held across any co_await.
 */
#include "core/transport/hysteria/conns/udp/hop.hpp"

#include <algorithm>
#include <charconv>
#include <mutex>

#include "core/common/net/tcp.hpp"
#include "core/common/task/context.hpp"
#include "core/transport/hysteria/conns/udp/obfs.hpp"

namespace core::transport::hysteria::conns::udp {

namespace task = common::task;

namespace {

std::atomic<int> gLiveTasks{0};

// A local of this type in each loop counts the task down again on whichever co_return it leaves
// by.
struct taskCount {
  taskCount() { gLiveTasks.fetch_add(1); }
  ~taskCount() { gLiveTasks.fetch_sub(1); }
  taskCount(const taskCount&) = delete;
  taskCount& operator=(const taskCount&) = delete;
};

std::optional<uint16_t> parsePort(std::string_view s) {
  unsigned v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // Parsing into a wider type lets 70000 be rejected instead of wrapping, and the end check
  // refuses trailing text such as "80x".
  if (s.empty() || ec != std::errc{} || end != s.data() + s.size() || v > 65535) return std::nullopt;
  return static_cast<uint16_t>(v);
}

// Applies a buffer size where the socket offers the setting.
Status setBuffer(const net::PacketConnPtr& pc, int size, bool read) {
  net::PacketConn* below = pc.get();
  if (auto* o = dynamic_cast<ObfsUDPConn*>(below)) below = o->Orig().get();  // the socket under the obfuscator
  auto* u = dynamic_cast<net::UdpConn*>(below);
  // A connection of another kind is left alone and reported as success.
  if (!u) return Status{};
  boost::system::error_code ec;
  if (read) {
    u->Socket().set_option(boost::asio::socket_base::receive_buffer_size(size), ec);
  } else {
    u->Socket().set_option(boost::asio::socket_base::send_buffer_size(size), ec);
  }
  if (ec) return Fail(common::errors::FromErrorCode(ec));
  return Status{};
}

}  // namespace

int LiveHopTasks() { return gLiveTasks.load(); }

Result<std::vector<uint16_t>> ParsePorts(std::string_view list) {
  std::vector<uint16_t> ports;
  size_t start = 0;
  for (;;) {
    const size_t comma = list.find(',', start);
    const std::string_view piece = list.substr(start, comma == std::string_view::npos ? list.npos : comma - start);
    if (piece.find('-') != std::string_view::npos) {
      // The split is at the first dash, so "1-2-3" fails because "2-3" is no port.
      const size_t dash = piece.find('-');
      const auto lo = parsePort(piece.substr(0, dash));
      const auto hi = parsePort(piece.substr(dash + 1));
      if (!lo || !hi) return Fail(Error("invalid port range"));
      // a and b refer into lo and hi, which therefore have to outlive the loop. "6002-6000" yields
      // 6000, 6001, 6002.
      const auto [a, b] = std::minmax(*lo, *hi);
      // The counter is wider than a port: a 16-bit one would wrap from 65535 to 0 and never pass
      // b.
      for (uint32_t p = a; p <= b; ++p) ports.push_back(static_cast<uint16_t>(p));
    } else {
      const auto p = parsePort(piece);
      if (!p) return Fail(Error("invalid port"));
      ports.push_back(*p);
    }
    // Checked after the piece is parsed, so an empty list or a trailing comma still yields an
    // empty piece, which fails as an invalid port.
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  if (ports.empty()) return Fail(Error("invalid port"));
  return ports;
}

Task<Result<ObfsUDPHopClientPacketConnPtr>> NewObfsUDPHopClientPacketConn(std::string server, std::string ports,
                                                                          Duration hopInterval,
                                                                          obfs::ObfuscatorPtr obfs,
                                                                          utils::PacketDialerPtr dialer) {
  auto list = ParsePorts(ports);
  if (!list) co_return Fail(list.error());
  auto resolved = co_await dialer->RemoteAddr(server);
  if (!resolved) co_return Fail(resolved.error());
  // The constructor is private, which rules out make_shared; this function is a friend and may
  // call new.
  std::shared_ptr<ObfsUDPHopClientPacketConn> c(new ObfsUDPHopClientPacketConn());
  c->serverAddr_ = *resolved;
  // All entries share the one resolved address and differ only in port; the port given in server
  // stays in serverAddr_ alone.
  for (uint16_t p : *list) c->serverAddrs_.push_back(net::AddrPort{resolved->addr, p});
  c->addrIndex_ = static_cast<size_t>(utils::RandomUint64() % c->serverAddrs_.size());
  c->obfs_ = std::move(obfs);
  c->dialer_ = std::move(dialer);
  auto first = co_await c->dialer_->ListenPacket(*resolved);
  if (!first) co_return Fail(first.error());
  c->currentConn_ = c->wrap(std::move(*first));
  c->executor_ = c->currentConn_->GetExecutor();
  c->recvQueue_ = std::make_shared<ObfsUDPHopClientPacketConn::Queue>(kRecvQueueSize, c->executor_);
  // Needs recvQueue_ in place, because the receive task takes its own reference to it.
  c->startReceive(c->currentConn_);
  // The hop task hangs on a background context, so it outlasts the caller's work and is cancelled
  // through stopHop_.
  auto [ctx, cancel] = task::Context::WithCancel(task::Context::Background());
  c->stopHop_ = std::move(cancel);
  task::Spawn(c->executor_, ObfsUDPHopClientPacketConn::hopLoop(c, hopInterval, ctx), "hysteria port hop");
  co_return c;
}

// Can run while tasks are still active, since receive tasks own only their socket and the queue,
// and the hop task holds a weak pointer between hops.
ObfsUDPHopClientPacketConn::~ObfsUDPHopClientPacketConn() { (void)Close(); }

net::PacketConnPtr ObfsUDPHopClientPacketConn::wrap(net::PacketConnPtr socket) const {
  if (!obfs_) return socket;
  return std::make_shared<ObfsUDPConn>(std::move(socket), obfs_);
}

void ObfsUDPHopClientPacketConn::startReceive(net::PacketConnPtr socket) {
  // Fetched first, because the next call moves socket away.
  auto ex = socket->GetExecutor();
  task::Spawn(ex, receiveLoop(std::move(socket), recvQueue_), "hysteria hop receive");
}

Task<void> ObfsUDPHopClientPacketConn::receiveLoop(net::PacketConnPtr socket, std::shared_ptr<Queue> queue) {
  taskCount counted;
  for (;;) {
    udpPacket p;
    // Each datagram gets its own buffer, since the previous one went into the queue with its
    // packet.
    p.buf = common::pool::Get(static_cast<int64_t>(kBufferSize));
    auto r = co_await socket->ReadFrom(p.buf.Bytes());
    if (!r) co_return;
    p.n = r->first;
    p.addr = r->second;
    // A full queue drops the datagram (its buffer goes back to the pool with it).
    (void)queue->TrySend(std::move(p));
  }
}

Task<void> ObfsUDPHopClientPacketConn::hopLoop(std::weak_ptr<ObfsUDPHopClientPacketConn> self, Duration interval,
                                               task::Context ctx) {
  taskCount counted;
  for (;;) {
    auto st = co_await task::Sleep(ctx, interval);
    if (!st) co_return;
    // The strong reference lasts for one hop and is dropped before the next sleep, so a waiting
    // timer does not keep the connection alive.
    auto c = self.lock();
    if (!c) co_return;
    co_await c->Hop();
  }
}

Task<void> ObfsUDPHopClientPacketConn::Hop() {
  {
    std::shared_lock l(connMutex_);
    if (closed_) co_return;
  }
  auto socket = co_await dialer_->ListenPacket(serverAddr_);
  if (!socket) co_return;  // the next tick tries again
  auto fresh = wrap(std::move(*socket));
  net::PacketConnPtr old;
  {
    std::unique_lock l(connMutex_);
    // Close may have run while the socket was being opened. It never saw this socket, so it is
    // closed here, and returning also avoids a modulo by the size of the now empty port list.
    if (closed_) {
      l.unlock();
      (void)fresh->Close();
      co_return;
    }
    // With A previous, B current and C fresh, A is taken out to be closed, B becomes previous and
    // C current. On the first hop there is no A.
    old = std::move(prevConn_);
    prevConn_ = std::move(currentConn_);
    currentConn_ = fresh;
    if (readBufferSize_ > 0) (void)setBuffer(fresh, readBufferSize_, true);
    if (writeBufferSize_ > 0) (void)setBuffer(fresh, writeBufferSize_, false);
    // The draw may repeat the port in use; the local socket changes all the same.
    addrIndex_ = static_cast<size_t>(utils::RandomUint64() % serverAddrs_.size());
  }
  if (old) (void)old->Close();
  startReceive(fresh);
  hops_.fetch_add(1);
}

Task<Result<std::pair<size_t, net::AddrPort>>> ObfsUDPHopClientPacketConn::ReadFrom(std::span<uint8_t> buf) {
  auto p = co_await recvQueue_->Receive();
  if (!p) co_return Fail(common::errors::ErrClosed);
  // A datagram longer than buf is cut to fit and its remainder is lost.
  const size_t n = std::min(p->n, buf.size());
  std::copy_n(p->buf.data(), n, buf.begin());
  co_return std::pair<size_t, net::AddrPort>{n, serverAddr_};
}

Task<Result<size_t>> ObfsUDPHopClientPacketConn::WriteTo(std::span<const uint8_t> buf, const net::AddrPort&) {
  net::PacketConnPtr current;
  net::AddrPort to;
  {
    std::shared_lock l(connMutex_);
    if (closed_) co_return Fail(common::errors::ErrClosed);
    // Socket and port are read under one lock so that they belong to the same hop, and the copied
    // pointer keeps the socket object alive during the send even if a hop replaces it.
    current = currentConn_;
    to = serverAddrs_[addrIndex_];
  }
  co_return co_await current->WriteTo(buf, to);
}

Status ObfsUDPHopClientPacketConn::Close() {
  net::PacketConnPtr prev, current;
  {
    std::unique_lock l(connMutex_);
    // Makes repeated calls harmless, including the one from the destructor after an explicit
    // Close.
    if (closed_) return {};
    closed_ = true;
    prev = std::move(prevConn_);
    current = std::move(currentConn_);
    serverAddrs_.clear();
  }
  // These members are still empty when the factory gave up before setting them, and the destructor
  // comes through here then too.
  if (stopHop_) stopHop_();
  if (recvQueue_) recvQueue_->Close();
  if (prev) (void)prev->Close();
  return current ? current->Close() : Status{};
}

net::Addr ObfsUDPHopClientPacketConn::LocalAddr() const {
  std::shared_lock l(connMutex_);
  return currentConn_ ? currentConn_->LocalAddr() : net::Addr{"udp", std::nullopt, ""};
}

common::task::Executor ObfsUDPHopClientPacketConn::GetExecutor() const { return executor_; }

uint16_t ObfsUDPHopClientPacketConn::CurrentPort() const {
  std::shared_lock l(connMutex_);
  return serverAddrs_.empty() ? 0 : serverAddrs_[addrIndex_].port;
}

Status ObfsUDPHopClientPacketConn::SetReadBuffer(int size) {
  std::unique_lock l(connMutex_);
  // Stored before it is applied, so later hops use the size even if the current socket refuses it.
  // Hop carries over only sizes above zero.
  readBufferSize_ = size;
  if (prevConn_) (void)setBuffer(prevConn_, size, true);
  return currentConn_ ? setBuffer(currentConn_, size, true) : Status{};
}

Status ObfsUDPHopClientPacketConn::SetWriteBuffer(int size) {
  std::unique_lock l(connMutex_);
  writeBufferSize_ = size;
  // A failure on the previous socket is ignored; the result reports the current one.
  if (prevConn_) (void)setBuffer(prevConn_, size, false);
  return currentConn_ ? setBuffer(currentConn_, size, false) : Status{};
}

}  // namespace core::transport::hysteria::conns::udp
