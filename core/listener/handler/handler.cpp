/*
 * Passes inbound streams and datagrams to the tunnel through TcpIn and UdpIn. A stream is sent as
 * one record, and the call then waits until the tunnel closes it. A packet connection is read in a
 * loop, each datagram going out as its own packet, whose replies return through a connection
 * shared by the call until the loop ends. A stream addressed to the UDP-over-TCP name is wrapped
 * as a packet connection and takes the second path.
 */
#include "core/listener/handler/handler.hpp"

#include <cstring>
#include <mutex>

#include "core/common/net/upstream.hpp"
#include "core/common/pool/pool.hpp"
#include "core/common/task/channel.hpp"
#include "core/common/task/event.hpp"
#include "core/log/log.hpp"
#include "core/transport/uot/uot.hpp"

namespace core::listener::handler {

namespace errors = common::errors;

namespace {

// The stream handed to the tunnel: its first Close releases the service's call.
class waitCloseConn final : public net::ConnWrapper {
 public:
  waitCloseConn(net::ConnPtr c, net::Addr source) : net::ConnWrapper(std::move(c)), rAddr_(std::move(source)) {}
  Status Close() override {
    // Set before closing, so the waiting NewConnection is released whatever the close returns.
    done_.Set();
    return conn_->Close();
  }
  // Reports the source given by the listener in place of the stream's own remote address.
  net::Addr RemoteAddr() const override { return rAddr_; }
  const common::task::Event& Done() const { return done_; }

 private:
  net::Addr rAddr_;
  common::task::Event done_;
};

// One packet call: the connection until the call ends, then nothing (replies fail).
struct packetCall {
  // Guards conn, which the read loop clears while replies may be copying it. Packets share this
  // record and can outlive the loop.
  std::mutex mu;
  PacketConnPtr conn;
};

class packet final : public constant::UDPPacket, public constant::UDPPacketInAddr {
 public:
  packet(std::shared_ptr<packetCall> call, net::Addr rAddr, net::Addr lAddr, common::pool::Buffer buf, size_t n)
      : call_(std::move(call)), rAddr_(std::move(rAddr)), lAddr_(std::move(lAddr)), buf_(std::move(buf)), n_(n) {}
  // The payload starts after the head room, matching the offset the read loop reads at. The view
  // is good only until Drop gives the buffer up.
  std::span<const uint8_t> Data() const override { return {buf_.data() + kHeadRoom, n_}; }
  void Drop() override {
    buf_ = {};
    n_ = 0;
  }
  // This is the sender's address; the address the datagram arrived on comes from InAddr.
  net::Addr LocalAddr() const override { return rAddr_; }
  net::Addr InAddr() const override { return lAddr_; }
  Task<Result<size_t>> WriteBack(std::span<const uint8_t> b, net::AddrPort from) override {
    if (b.size() > kMaxDatagram) {
      co_return Fail(Errorf("writeBack: a datagram of %d bytes is longer than %d", b.size(), kMaxDatagram));
    }
    PacketConnPtr c;
    {
      // The lock covers only the copy, so it is not held while the write is suspended. The copied
      // pointer keeps the connection alive even if the loop ends meanwhile.
      std::lock_guard l(call_->mu);
      c = call_->conn;
    }
    if (!c) co_return Fail("writeBack to closed connection");
    co_return co_await c->WritePacket(b, from);
  }

 private:
  std::shared_ptr<packetCall> call_;
  net::Addr rAddr_, lAddr_;
  common::pool::Buffer buf_;
  size_t n_;
};

// These errors are the ordinary ends of a connection; NewPacketConnection reports others to its
// caller.
bool closedError(const Error& e) {
  return e == errors::ErrEOF || e == errors::ErrClosed || e == errors::ErrUnexpectedEOF || e == errors::ErrConnReset ||
         e == errors::ErrBrokenPipe;
}

// Datagrams framed on a stream; one reply is written at a time.
class uotConn final : public PacketConn {
 public:
  // The channel's single slot holds a token, put in here. Whoever takes it may write, and puts it
  // back afterwards.
  explicit uotConn(net::ConnPtr stream) : stream_(std::move(stream)) { (void)turn_->TrySend(0); }
  Task<Result<std::pair<size_t, socks5::Addr>>> ReadPacket(std::span<uint8_t> buf) override {
    auto f = co_await transport::uot::ReadFrame(*stream_, frame_, buf.first(std::min(buf.size(), kMaxDatagram)));
    if (!f) co_return Fail(f.error());
    // The payload sits behind the frame head inside buf: move it to the front.
    const size_t n = f->payload.size();
    // memmove because the payload and the front of buf can overlap.
    std::memmove(buf.data(), f->payload.data(), n);
    co_return std::pair{n, std::move(f->addr)};
  }
  Task<Result<size_t>> WritePacket(std::span<const uint8_t> b, net::AddrPort from) override {
    // Without the turn, two replies could mix the bytes of their frames on the stream.
    auto t = co_await turn_->Receive();
    if (!t) co_return Fail("writeBack to closed connection");
    auto st = co_await transport::uot::WriteFrame(*stream_, socks5::ParseAddrToSocksAddr(from), b);
    (void)turn_->TrySend(0);
    // Looked at only after the token is back, so a failed write does not leave later writers
    // waiting.
    if (!st) co_return Fail(st.error());
    co_return b.size();
  }
  Status Close() override {
    turn_->Close();
    return stream_->Close();
  }
  net::Addr LocalAddr() const override { return stream_->LocalAddr(); }

 private:
  net::ConnPtr stream_;
  net::FrameReader frame_;  // the one reader's place in the stream
  std::shared_ptr<common::task::Channel<int>> turn_ = std::make_shared<common::task::Channel<int>>(1);
};

}  // namespace

bool IsUDPOverTCP(const socks5::Addr& a) {
  // The layout is a type byte, a length byte, the name and two port bytes, so a name of 20 bytes
  // needs 24 in all. The size is tested first, which makes the indexing below valid. The port is
  // not compared.
  auto b = a.Bytes();
  const auto host = transport::uot::kMagicAddress;
  return b.size() == 2 + host.size() + 2 && b[0] == socks5::AtypDomainName && b[1] == host.size() &&
         std::equal(host.begin(), host.end(), b.begin() + 2);
}

PacketConnPtr NewUDPOverTCPConn(net::ConnPtr stream) { return std::make_shared<uotConn>(std::move(stream)); }

adapter::inbound::Additions ListenerHandler::merged(const adapter::inbound::Additions& extra) const {
  // The handler's own additions come first, then those of the single call.
  adapter::inbound::Additions out = Additions;
  out.insert(out.end(), extra.begin(), extra.end());
  return out;
}

Task<Status> ListenerHandler::NewConnection(Context ctx, net::ConnPtr conn, net::Addr source, socks5::Addr destination,
                                            adapter::inbound::Additions extra) {
  // Multiplexed VMess streams are split by the VMess server before they get here.
  if (IsUDPOverTCP(destination)) {
    // From here on each datagram's destination comes from its frame, and the stream's own
    // destination is no longer used.
    auto pc = NewUDPOverTCPConn(std::move(conn));
    auto served = NewPacketConnection(std::move(ctx), std::move(pc), std::move(source), std::move(extra));
    co_return co_await std::move(served);
  }
  // Shared between the record and this call: the tunnel closes the same object whose event is
  // awaited below.
  auto w = std::make_shared<waitCloseConn>(std::move(conn), std::move(source));
  auto record = adapter::inbound::NewSocket(destination.View(), w, Type, merged(extra));
  if (auto st = co_await TcpIn->Send(record); !st) {
    (void)w->Close();
    co_return Status{};
  }
  (void)co_await w->Done().Wait();  // not bounded: it ends when the tunnel is done with the connection
  co_return Status{};
}

Task<Status> ListenerHandler::NewPacketConnection(Context, PacketConnPtr conn, net::Addr source,
                                                  adapter::inbound::Additions extra) {
  const auto additions = merged(extra);
  auto call = std::make_shared<packetCall>();
  // Replies use this shared pointer, while the loop reads through its own, so clearing it later
  // does not affect the reading.
  call->conn = conn;
  const net::Addr lAddr = conn->LocalAddr();
  Status result;
  for (;;) {
    // A new buffer for each datagram, because the packet takes it over and may still be in use
    // when the next read starts.
    common::pool::Buffer buf = common::pool::Get(kPacketBuffer);
    auto r = co_await conn->ReadPacket(buf.Bytes().subspan(kHeadRoom));
    if (!r) {
      // An ordinary end leaves the result as success.
      if (!closedError(r.error())) result = Fail(r.error());
      break;
    }
    auto p = std::make_shared<packet>(call, source, lAddr, std::move(buf), r->first);
    auto adapted = adapter::inbound::NewPacket(r->second.View(), p, Type, additions);
    // TrySend does not wait, so a datagram the channel refuses is dropped instead of holding up
    // the read loop.
    if (!UdpIn->TrySend(adapted)) p->Drop();
  }
  {
    // Cleared before the close, so a late reply from a packet still held by the tunnel finds no
    // connection and fails with a clear message.
    std::lock_guard l(call->mu);
    call->conn.reset();
  }
  (void)conn->Close();
  co_return result;
}

void ListenerHandler::NewPacket(const socks5::Addr& destination, std::shared_ptr<constant::UDPPacket> packet,
                                adapter::inbound::Additions extra) {
  auto adapted = adapter::inbound::NewPacket(destination.View(), packet, Type, merged(extra));
  // The packet pointer is kept beside the adapted one so that a refused datagram can still be
  // dropped here; the caller is not told.
  if (!UdpIn->TrySend(std::move(adapted))) packet->Drop();
}

void ListenerHandler::NewError(Context, const Error& err) const {
  // Only logs; no connection is closed and no state changes.
  log::Warnln("%s listener get error: %+v", Type.String(), err);
}

}  // namespace core::listener::handler
