/*
 * Serves one framed connection by splitting it into independent sub-streams. A single loop in
 * ServeMux reads each frame with its data and routes it by session id: into a pipe for TCP, or
 * into a datagram queue for UDP. Handlers run in tasks of their own, and their replies come back
 * through muxState::WriteFrame, which lets one frame through at a time. The loop and these tasks
 * share muxState, whose session table is guarded by a mutex. UDP sessions with a global id also
 * sit in a registry, so they can be detached from one connection and attached to the next.
 */
#include "core/transport/vmess/mux.hpp"

#include <algorithm>
#include <cstring>
#include <map>

#include "core/common/net/pipe.hpp"
#include "core/common/pool/pool.hpp"
#include "core/common/task/channel.hpp"
#include "core/transport/vmess/writelock.hpp"
#include "core/transport/vmess/xudp.hpp"

namespace core::transport::vmess {

namespace pool = common::pool;

namespace {

// Datagrams a session holds while its handler is not reading; with 64 waiting, the next one is
// dropped rather than stalling the connection.
constexpr size_t kUDPQueue = 64;
// Sub-streams one connection may hold open; New frames beyond are answered with End.
constexpr size_t kMaxSessions = 1024;
// Upper bound for the data of one Keep frame sent by pumpTCP.
constexpr size_t kReadChunk = 16 * 1024;

// A queued datagram with the address its frame named. An empty target is allowed and means the
// session's own, filled in by receiveDatagram.
struct datagram {
  pool::Buffer data;
  socks5::Addr target;
};

// The next queued datagram into buf, from its own address or else the session's target. One
// larger than buf is dropped whole and the next one taken, as every packet connection does.
Task<Result<std::pair<size_t, socks5::Addr>>> receiveDatagram(common::task::Channel<datagram>& queue,
                                                              std::span<uint8_t> buf, const socks5::Addr& target) {
  for (;;) {
    auto d = co_await queue.Receive();
    // A queue closed on our side is the normal end of the session, so the reader sees EOF and not
    // a closed error.
    if (!d) co_return Fail(d.error() == errors::ErrClosed ? errors::ErrEOF : d.error());
    const size_t n = d->data.size();
    if (n > buf.size()) continue;
    if (n > 0) std::memcpy(buf.data(), d->data.data(), n);
    co_return std::pair{n, d->target.empty() ? target : d->target};
  }
}

// Declared ahead because the packet session points to the state and the state's table holds packet
// sessions; the methods that look inside muxState are therefore defined after it.
class muxState;

// The handler's end of one plain UDP sub-stream: the frame loop fills the queue through Deliver,
// ReadPacket empties it, and WritePacket sends frames directly. It holds the muxState whose table
// holds it, a reference cycle that ends when the table entry is removed.
class muxPacketSession final : public PacketSession {
 public:
  muxPacketSession(std::shared_ptr<muxState> m, uint16_t id, socks5::Addr target)
      : m_(std::move(m)),
        id_(id),
        target_(target),
        queue_(std::make_shared<common::task::Channel<datagram>>(kUDPQueue)) {}
  Task<Result<std::pair<size_t, socks5::Addr>>> ReadPacket(std::span<uint8_t> buf) override {
    co_return co_await receiveDatagram(*queue_, buf, target_);
  }
  Task<Result<size_t>> WritePacket(std::span<const uint8_t> b, net::AddrPort from) override;
  Status Close() override {
    // Wakes a waiting ReadPacket. The table entry stays until serveUDP removes it, and Close can
    // run more than once: on an End frame, after the handler and at the end of the connection.
    queue_->Close();
    return Status{};
  }
  net::Addr LocalAddr() const override;
  // A datagram from the client; dropped when the queue is full.
  void Deliver(datagram d) { (void)queue_->TrySend(std::move(d)); }

 private:
  std::shared_ptr<muxState> m_;
  uint16_t id_;
  socks5::Addr target_;
  std::shared_ptr<common::task::Channel<datagram>> queue_;
};

// One table entry with exactly one pointer set. A default-made entry, all null, is how ServeMux
// represents an unknown id.
struct session {
  net::ConnPtr outer;                         // TCP: our end of the sub-stream's pipe
  std::shared_ptr<muxPacketSession> packets;  // UDP
  std::shared_ptr<xudpSession> kept;          // XUDP with a global id
};

// State of one connection, kept alive by every task that serves it. The mutex mu covers only the
// table and is never held across a co_await; lock_ is the one that may be.
class muxState {
 public:
  muxState(Context ctx, net::ConnPtr body, net::Addr source, HandlerPtr handler)
      : ctx(std::move(ctx)), body(std::move(body)), source(std::move(source)), handler(std::move(handler)) {}

  // One frame to the client; frames of all sub-streams take turns.
  Task<Status> WriteFrame(FrameMeta m, std::span<const uint8_t> data) {
    // The frame is built before the lock is taken, so sub-streams wait for each other's writes but
    // not for each other's copying.
    pool::Buffer buf = pool::Get(int64_t(FrameBufferLen(data.size())));
    auto n = PutFrame(buf.Bytes(), m, data);
    if (!n) co_return Fail(n.error());
    // Held until the whole frame is written; otherwise the bytes of two sub-streams' frames could
    // mix and the client would lose the frame boundaries.
    co_await lock_.Lock();
    WriteLockGuard g{lock_};
    auto w = co_await body->Write(buf.Bytes().first(*n));
    if (!w) co_return Fail(w.error());
    co_return Status{};
  }

  void Remove(uint16_t id) {
    std::lock_guard l(mu);
    sessions.erase(id);
  }

  Context ctx;
  net::ConnPtr body;
  net::Addr source;
  HandlerPtr handler;
  std::mutex mu;
  std::map<uint16_t, session> sessions;

 private:
  // Separate from mu because its holder suspends while writing, which a std::mutex must not be
  // held over.
  WriteLock lock_;
};

Task<Result<size_t>> muxPacketSession::WritePacket(std::span<const uint8_t> b, net::AddrPort from) {
  if (b.size() > MaxFrameDataLen) co_return Fail(ErrDatagramTooLarge);
  // Each reply names the address it came from, so one sub-stream can carry answers from several
  // peers.
  FrameMeta m{.SessionID = id_,
              .Status = FrameStatusKeep,
              .Option = FrameOptionData,
              .Network = FrameNetworkUDP,
              .Target = socks5::ParseAddrToSocksAddr(from)};
  auto s = co_await m_->WriteFrame(m, b);
  if (!s) co_return Fail(s.error());
  co_return b.size();
}

// A sub-stream has no socket of its own, so it reports the address of the connection carrying it.
net::Addr muxPacketSession::LocalAddr() const { return m_->body->LocalAddr(); }

}  // namespace

// An XUDP session that outlives its connection: datagrams come from whichever connection of
// its client is attached, replies go to it.
class xudpSession final : public PacketSession, public std::enable_shared_from_this<xudpSession> {
 public:
  // The local address is copied in at creation, since later there may be no attached connection to
  // ask.
  xudpSession(std::shared_ptr<XUDPSessions> registry, XUDPSessions::Key key, socks5::Addr target, net::Addr local)
      : registry_(std::move(registry)),
        key_(key),
        target_(target),
        local_(std::move(local)),
        queue_(std::make_shared<common::task::Channel<datagram>>(kUDPQueue)) {}

  Task<Result<std::pair<size_t, socks5::Addr>>> ReadPacket(std::span<uint8_t> buf) override {
    co_return co_await receiveDatagram(*queue_, buf, target_);
  }

  // Between connections, or while one goes down, a reply is lost as a datagram may be; the
  // session itself goes on.
  Task<Result<size_t>> WritePacket(std::span<const uint8_t> b, net::AddrPort from) override {
    if (b.size() > MaxFrameDataLen) co_return Fail(ErrDatagramTooLarge);
    std::shared_ptr<muxState> m;
    uint16_t id = 0;
    {
      // Connection and id are read as a pair: a new connection with the old id could address a
      // different sub-stream. The copied pointer also keeps the state alive if Detach runs during
      // the write, which happens after the lock is released.
      std::lock_guard l(mu_);
      m = m_;
      id = id_;
    }
    if (m) {
      FrameMeta f{.SessionID = id,
                  .Status = FrameStatusKeep,
                  .Option = FrameOptionData,
                  .Network = FrameNetworkUDP,
                  .Target = socks5::ParseAddrToSocksAddr(from)};
      (void)co_await m->WriteFrame(f, b);
    }
    co_return b.size();
  }

  Status Close() override {
    queue_->Close();
    {
      // This lock is released before the registry's is taken. The two are never held together, so
      // they need no common order.
      std::lock_guard l(mu_);
      m_.reset();
    }
    std::lock_guard l(registry_->mu_);
    // Close may run twice, from expire and again from serveKept. If a reconnect made a new session
    // under the same key in between, the second call must leave that entry alone.
    if (auto it = registry_->sessions_.find(key_);
        it != registry_->sessions_.end() && it->second.lock().get() == this) {
      registry_->sessions_.erase(it);
    }
    return Status{};
  }

  net::Addr LocalAddr() const override { return local_; }

  // The kept session of key attached to m (made when there is none), and whether it is new.
  static std::pair<std::shared_ptr<xudpSession>, bool> AttachOrMake(const std::shared_ptr<XUDPSessions>& registry,
                                                                    XUDPSessions::Key key,
                                                                    const std::shared_ptr<muxState>& m, uint16_t id,
                                                                    socks5::Addr target) {
    std::shared_ptr<xudpSession> x;
    bool fresh = false;
    {
      // Lookup and creation share one hold of the lock, so two connections arriving with the same
      // key cannot each make a session.
      std::lock_guard l(registry->mu_);
      // A new key gets an empty weak pointer here; it fails to lock just like one whose session is
      // gone, so both cases lead to a new session.
      auto& slot = registry->sessions_[key];
      x = slot.lock();
      if (!x) {
        x = std::make_shared<xudpSession>(registry, key, target, m->body->LocalAddr());
        slot = x;
        fresh = true;
      }
    }
    // Attaching replaces whatever connection was there before: the latest one gets the replies.
    x->Attach(m, id);
    return {x, fresh};
  }

  void Deliver(datagram d) { (void)queue_->TrySend(std::move(d)); }

  void Attach(std::shared_ptr<muxState> m, uint16_t id) {
    std::lock_guard l(mu_);
    m_ = std::move(m);
    id_ = id;
    // Cancels a pending expiry. The first attach gives 1, a detach gives 2 and starts expire with
    // 2, a reconnect gives 3; when expire wakes it finds 3 and leaves the session alone.
    ++generation_;
  }

  // The connection m is done with the session: it waits for the next one, for a while.
  void Detach(const muxState* m) {
    uint64_t gen = 0;
    {
      std::lock_guard l(mu_);
      // An old connection that ends after a newer one took over must not cut the newer one off.
      // This also makes a repeated Detach harmless.
      if (m_.get() != m) return;
      m_.reset();
      gen = ++generation_;
    }
    common::task::Spawn(expire(shared_from_this(), gen), "xudp linger");
  }

 private:
  // Owns the session through self during the wait, when no connection may hold it any more. The
  // background context keeps the end of the connection from cutting the wait short.
  static Task<void> expire(std::shared_ptr<xudpSession> self, uint64_t gen) {
    (void)co_await common::task::Sleep(Context::Background(), self->registry_->Linger());
    {
      std::lock_guard l(self->mu_);
      if (self->generation_ != gen) co_return;  // a connection came back meanwhile
    }
    (void)self->Close();
  }

  std::shared_ptr<XUDPSessions> registry_;
  XUDPSessions::Key key_;
  socks5::Addr target_;
  net::Addr local_;
  std::shared_ptr<common::task::Channel<datagram>> queue_;
  std::mutex mu_;
  std::shared_ptr<muxState> m_;  // the attached connection
  uint16_t id_ = 0;
  // Changes with every attach and every effective detach, so an equal value means nothing happened
  // since it was read.
  uint64_t generation_ = 0;
};

size_t XUDPSessions::Size() const {
  std::lock_guard l(mu_);
  return sessions_.size();
}

namespace {

// Copies what the handler's side writes into Keep frames, then ends the sub-stream.
Task<void> pumpTCP(std::shared_ptr<muxState> m, uint16_t id, net::ConnPtr outer) {
  pool::Buffer buf = pool::Get(kReadChunk);
  for (;;) {
    auto n = co_await outer->Read(buf.Bytes());
    // EOF and real errors end the sub-stream alike; the client gets an End frame for both.
    if (!n) break;
    FrameMeta f{.SessionID = id, .Status = FrameStatusKeep, .Option = FrameOptionData};
    if (auto s = co_await m->WriteFrame(f, buf.Bytes().first(*n)); !s) break;
  }
  FrameMeta end{.SessionID = id, .Status = FrameStatusEnd};
  (void)co_await m->WriteFrame(end, {});
  (void)outer->Close();
  // The id is freed only after End is written; freed earlier, a new sub-stream could take it and
  // be ended by this frame.
  m->Remove(id);
}

// Runs the handler on its end of the pipe. Closing that end stops the Read in pumpTCP, which then
// sends End and removes the id, so nothing is removed here.
Task<void> serveTCP(std::shared_ptr<muxState> m, net::ConnPtr inner, socks5::Addr target) {
  auto s = co_await m->handler->NewConnection(m->ctx, inner, m->source, target);
  if (!s) m->handler->NewError(m->ctx, s.error());
  (void)inner->Close();
}

// Takes its values one by one instead of a muxState, because it may outlive the connection that
// started it and should not keep that state alive.
Task<void> serveKept(Context ctx, HandlerPtr handler, net::Addr source, std::shared_ptr<xudpSession> p) {
  auto s = co_await handler->NewPacketConnection(ctx, p, source);
  if (!s) handler->NewError(ctx, s.error());
  (void)p->Close();
}

// Ends when the handler returns, for instance after an End frame closed the queue and ReadPacket
// reported EOF; only then does the id become free.
Task<void> serveUDP(std::shared_ptr<muxState> m, std::shared_ptr<muxPacketSession> p, uint16_t id) {
  auto s = co_await m->handler->NewPacketConnection(m->ctx, p, m->source);
  if (!s) m->handler->NewError(m->ctx, s.error());
  (void)p->Close();
  m->Remove(id);
}

// Reads the data of a frame into a pooled buffer.
Task<Result<pool::Buffer>> readData(net::Conn& c, net::FrameReader& fr, size_t len) {
  pool::Buffer b = len == 0 ? pool::Buffer(0) : pool::Get(int64_t(len));
  auto r = co_await fr.ReadBody(c, len, b.Bytes());
  if (!r) co_return Fail(r.error());
  co_return b;
}

}  // namespace

// g++ 12 wrongly reports Asio's coroutine frame allocator as mismatched in this coroutine.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
Task<Status> ServeMux(Context ctx, net::ConnPtr body, net::Addr source, HandlerPtr handler,
                      std::shared_ptr<XUDPSessions> xudp, Key16 user) {
  // Body is copied, as the loop keeps reading from it; the moved arguments are reached through m
  // from here on.
  auto m = std::make_shared<muxState>(std::move(ctx), body, std::move(source), std::move(handler));
  Status result;
  net::FrameReader fr;
  for (;;) {
    auto h = co_await ReadFrameHead(*body, fr);
    if (!h) {
      // An EOF from the head read is the normal end and leaves the result a success. An EOF while
      // reading a frame's data is reported as an error below.
      if (!(h.error() == errors::ErrEOF)) result = Fail(h.error());
      break;
    }
    const FrameMeta* f = &h->Meta;
    // Data is consumed before the status is looked at, so frames that end up ignored still leave
    // the stream at the next frame head.
    std::optional<pool::Buffer> data;
    if (f->HasData()) {
      auto d = co_await readData(*body, fr, h->DataLen);
      if (!d) {
        result = Fail(d.error());
        break;
      }
      data = std::move(*d);
    }
    // A copy, so the sub-stream stays alive after the lock is dropped even if its task removes the
    // entry meanwhile.
    session cur;
    {
      std::lock_guard l(m->mu);
      if (auto it = m->sessions.find(f->SessionID); it != m->sessions.end()) cur = it->second;
    }
    switch (f->Status) {
      case FrameStatusNew: {
        if (cur.outer || cur.packets || cur.kept) break;  // a session id in use: the frame is ignored
        // Only this loop adds entries while tasks only remove them, so the count cannot grow
        // between this check and the insertion.
        size_t open = 0;
        {
          std::lock_guard l(m->mu);
          open = m->sessions.size();
        }
        if (open >= kMaxSessions) {
          FrameMeta end{.SessionID = f->SessionID, .Status = FrameStatusEnd, .Option = FrameOptionError};
          if (auto st = co_await m->WriteFrame(end, {}); !st) result = Fail(st.error());
          break;
        }
        const bool keep = xudp && f->Network == FrameNetworkUDP && f->GlobalId &&
                          std::any_of(f->GlobalId->begin(), f->GlobalId->end(), [](uint8_t b) { return b != 0; });
        if (keep) {
          XUDPSessions::Key key;
          // The user's 16 bytes come first, then the global id in the remaining 8, so equal ids of
          // different users stay apart.
          std::copy(user.begin(), user.end(), key.begin());
          std::copy(f->GlobalId->begin(), f->GlobalId->end(), key.begin() + user.size());
          auto [x, fresh] = xudpSession::AttachOrMake(xudp, key, m, f->SessionID, f->Target);
          {
            std::lock_guard l(m->mu);
            m->sessions[f->SessionID] = session{nullptr, nullptr, x};
          }
          if (data && data->size() > 0) x->Deliver({std::move(*data), f->Target});
          // A session found again still has its serveKept task from the earlier connection; a
          // second one would put two handlers on one queue.
          if (fresh) {
            common::task::Spawn(body->GetExecutor(), serveKept(m->ctx, m->handler, m->source, x), "vmess xudp");
          }
        } else if (f->Network == FrameNetworkUDP) {
          auto p = std::make_shared<muxPacketSession>(m, f->SessionID, f->Target);
          {
            std::lock_guard l(m->mu);
            m->sessions[f->SessionID] = session{nullptr, p};
          }
          // Queued before the handler's task is spawned, so data carried by the New frame is the
          // first datagram it reads.
          if (data && data->size() > 0) p->Deliver({std::move(*data), f->Target});
          common::task::Spawn(body->GetExecutor(), serveUDP(m, p, f->SessionID), "vmess mux udp");
        } else {
          auto [inner, outer] = net::Pipe();
          {
            std::lock_guard l(m->mu);
            m->sessions[f->SessionID] = session{outer, nullptr};
          }
          // Both tasks are started before the first write, so the pipe has a reader if that write
          // has to wait.
          common::task::Spawn(body->GetExecutor(), serveTCP(m, inner, f->Target), "vmess mux stream");
          common::task::Spawn(body->GetExecutor(), pumpTCP(m, f->SessionID, outer), "vmess mux pump");
          if (data && data->size() > 0) (void)co_await outer->Write(data->Bytes());
        }
        break;
      }
      case FrameStatusKeep:
        if (!data || data->size() == 0) break;
        // The loop awaits this write, so a TCP handler that makes it wait holds up the whole
        // connection, while UDP data is queued or dropped without waiting. An unknown id matches
        // no branch and its data is dropped.
        if (cur.outer) {
          (void)co_await cur.outer->Write(data->Bytes());
        } else if (cur.packets) {
          cur.packets->Deliver({std::move(*data), f->Target});
        } else if (cur.kept) {
          cur.kept->Deliver({std::move(*data), f->Target});
        }
        break;
      case FrameStatusEnd:
        // Closes one direction only: the handler reads EOF but may still send, and pumpTCP removes
        // the id when it finishes.
        if (cur.outer) (void)cur.outer->CloseWrite();
        if (cur.packets) (void)cur.packets->Close();
        if (cur.kept) {
          // No task of this connection cleans up after a kept session, so the loop detaches it and
          // frees the id itself.
          cur.kept->Detach(m.get());
          m->Remove(f->SessionID);
        }
        break;
      default:
        break;  // keep-alive: its data is dropped
    }
  }
  // The table is emptied under the lock and closed outside it. Tasks that call Remove later find
  // nothing, and the cycles between sessions and state are broken.
  std::map<uint16_t, session> left;
  {
    std::lock_guard l(m->mu);
    left.swap(m->sessions);
  }
  for (auto& [id, s] : left) {
    if (s.outer) (void)s.outer->Close();
    if (s.packets) (void)s.packets->Close();
    if (s.kept) s.kept->Detach(m.get());
  }
  (void)body->Close();
  co_return result;
}
#pragma GCC diagnostic pop

}  // namespace core::transport::vmess
