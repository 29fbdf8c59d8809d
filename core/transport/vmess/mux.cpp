#include "core/transport/vmess/mux.hpp"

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

constexpr size_t kUDPQueue = 64;
// Sub-streams one connection may hold open; New frames beyond are answered with End.
constexpr size_t kMaxSessions = 1024;
constexpr size_t kReadChunk = 16 * 1024;

struct datagram {
  pool::Buffer data;
  socks5::Addr target;
};

class muxState;

class muxPacketSession final : public PacketSession {
 public:
  muxPacketSession(std::shared_ptr<muxState> m, uint16_t id, socks5::Addr target)
      : m_(std::move(m)), id_(id), target_(target), queue_(std::make_shared<common::task::Channel<datagram>>(kUDPQueue)) {}
  Task<Result<std::pair<size_t, socks5::Addr>>> ReadPacket(std::span<uint8_t> buf) override {
    auto d = co_await queue_->Receive();
    if (!d) co_return Fail(d.error() == errors::ErrClosed ? errors::ErrEOF : d.error());
    size_t n = std::min(buf.size(), d->data.size());
    if (n > 0) std::memcpy(buf.data(), d->data.data(), n);
    co_return std::pair{n, d->target.empty() ? target_ : d->target};
  }
  Task<Result<size_t>> WritePacket(std::span<const uint8_t> b, net::AddrPort from) override;
  Status Close() override {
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

struct session {
  net::ConnPtr outer;                         // TCP: our end of the sub-stream's pipe
  std::shared_ptr<muxPacketSession> packets;  // UDP
};

class muxState {
 public:
  muxState(Context ctx, net::ConnPtr body, net::Addr source, HandlerPtr handler)
      : ctx(std::move(ctx)), body(std::move(body)), source(std::move(source)), handler(std::move(handler)) {}

  // One frame to the client; frames of all sub-streams take turns.
  Task<Status> WriteFrame(FrameMeta m, std::span<const uint8_t> data) {
    pool::Buffer buf = pool::Get(int64_t(FrameBufferLen(data.size())));
    auto n = PutFrame(buf.Bytes(), m, data);
    if (!n) co_return Fail(n.error());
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
  WriteLock lock_;
};

Task<Result<size_t>> muxPacketSession::WritePacket(std::span<const uint8_t> b, net::AddrPort from) {
  if (b.size() > MaxFrameDataLen) co_return Fail(ErrDatagramTooLarge);
  FrameMeta m{.SessionID = id_, .Status = FrameStatusKeep, .Option = FrameOptionData, .Network = FrameNetworkUDP,
              .Target = socks5::ParseAddrToSocksAddr(from)};
  auto s = co_await m_->WriteFrame(m, b);
  if (!s) co_return Fail(s.error());
  co_return b.size();
}

net::Addr muxPacketSession::LocalAddr() const { return m_->body->LocalAddr(); }

// Copies what the handler's side writes into Keep frames, then ends the sub-stream.
Task<void> pumpTCP(std::shared_ptr<muxState> m, uint16_t id, net::ConnPtr outer) {
  pool::Buffer buf = pool::Get(kReadChunk);
  for (;;) {
    auto n = co_await outer->Read(buf.Bytes());
    if (!n) break;
    FrameMeta f{.SessionID = id, .Status = FrameStatusKeep, .Option = FrameOptionData};
    if (auto s = co_await m->WriteFrame(f, buf.Bytes().first(*n)); !s) break;
  }
  FrameMeta end{.SessionID = id, .Status = FrameStatusEnd};
  (void)co_await m->WriteFrame(end, {});
  (void)outer->Close();
  m->Remove(id);
}

Task<void> serveTCP(std::shared_ptr<muxState> m, net::ConnPtr inner, socks5::Addr target) {
  auto s = co_await m->handler->NewConnection(m->ctx, inner, m->source, target);
  if (!s) m->handler->NewError(m->ctx, s.error());
  (void)inner->Close();
}

Task<void> serveUDP(std::shared_ptr<muxState> m, std::shared_ptr<muxPacketSession> p, uint16_t id) {
  auto s = co_await m->handler->NewPacketConnection(m->ctx, p, m->source);
  if (!s) m->handler->NewError(m->ctx, s.error());
  (void)p->Close();
  m->Remove(id);
}

// Reads the data of a frame into a pooled buffer.
Task<Result<pool::Buffer>> readData(net::Conn& c) {
  auto len = co_await ReadFrameDataLen(c);
  if (!len) co_return Fail(len.error());
  pool::Buffer b = *len == 0 ? pool::Buffer(0) : pool::Get(int64_t(*len));
  if (*len > 0) {
    if (auto r = co_await net::ReadFull(c, b.Bytes()); !r) {
      co_return Fail(r.error() == errors::ErrEOF ? errors::ErrUnexpectedEOF : r.error());
    }
  }
  co_return b;
}

}  // namespace

// g++ 12 wrongly reports Asio's coroutine frame allocator as mismatched in this coroutine.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
Task<Status> ServeMux(Context ctx, net::ConnPtr body, net::Addr source, HandlerPtr handler) {
  auto m = std::make_shared<muxState>(std::move(ctx), body, std::move(source), std::move(handler));
  Status result;
  for (;;) {
    auto f = co_await ReadFrameMeta(*body);
    if (!f) {
      if (!(f.error() == errors::ErrEOF)) result = Fail(f.error());
      break;
    }
    std::optional<pool::Buffer> data;
    if (f->HasData()) {
      auto d = co_await readData(*body);
      if (!d) {
        result = Fail(d.error());
        break;
      }
      data = std::move(*d);
    }
    session cur;
    {
      std::lock_guard l(m->mu);
      if (auto it = m->sessions.find(f->SessionID); it != m->sessions.end()) cur = it->second;
    }
    switch (f->Status) {
      case FrameStatusNew: {
        if (cur.outer || cur.packets) break;  // a session id in use: the frame is ignored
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
        if (f->Network == FrameNetworkUDP) {
          auto p = std::make_shared<muxPacketSession>(m, f->SessionID, f->Target);
          {
            std::lock_guard l(m->mu);
            m->sessions[f->SessionID] = session{nullptr, p};
          }
          if (data && data->size() > 0) p->Deliver({std::move(*data), f->Target});
          common::task::Spawn(body->GetExecutor(), serveUDP(m, p, f->SessionID), "vmess mux udp");
        } else {
          auto [inner, outer] = net::Pipe();
          {
            std::lock_guard l(m->mu);
            m->sessions[f->SessionID] = session{outer, nullptr};
          }
          common::task::Spawn(body->GetExecutor(), serveTCP(m, inner, f->Target), "vmess mux stream");
          common::task::Spawn(body->GetExecutor(), pumpTCP(m, f->SessionID, outer), "vmess mux pump");
          if (data && data->size() > 0) (void)co_await outer->Write(data->Bytes());
        }
        break;
      }
      case FrameStatusKeep:
        if (!data || data->size() == 0) break;
        if (cur.outer) {
          (void)co_await cur.outer->Write(data->Bytes());
        } else if (cur.packets) {
          cur.packets->Deliver({std::move(*data), f->Target});
        }
        break;
      case FrameStatusEnd:
        if (cur.outer) (void)cur.outer->CloseWrite();
        if (cur.packets) (void)cur.packets->Close();
        break;
      default: break;  // keep-alive: its data is dropped
    }
  }
  std::map<uint16_t, session> left;
  {
    std::lock_guard l(m->mu);
    left.swap(m->sessions);
  }
  for (auto& [id, s] : left) {
    if (s.outer) (void)s.outer->Close();
    if (s.packets) (void)s.packets->Close();
  }
  (void)body->Close();
  co_return result;
}
#pragma GCC diagnostic pop

}  // namespace core::transport::vmess
