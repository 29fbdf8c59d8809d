// Streams and packet connections with deadlines. Every wait is a coroutine.
//
//   auto n = co_await conn->Read(buf);       // n > 0, or ErrEOF / ErrTimeout / ErrClosed
//   conn->SetReadDeadline(Now() + 5s);       // a pending Read returns ErrTimeout at 5 s and
//                                            // the bytes that arrive later are read next time
//   conn->SetReadDeadline({});               // the zero time clears it
//
// Deadlines are std::chrono::steady_clock times (Now() above is steady_clock::now()), the clock
// the timers run on. Every wait honours Asio per-operation cancellation (it then fails with
// ErrCanceled), so an operation can be raced with WithContext or `||`. One Read and one Write
// may be pending at the same time, from any threads; the connection must be kept alive (a
// ConnPtr held) by whoever awaits it.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <utility>

#include "core/common/errors/errors.hpp"
#include "core/common/net/addr.hpp"
#include "core/common/task/runtime.hpp"

namespace core::common::net {

using task::Task;
using Deadline = std::chrono::steady_clock::time_point;  // the zero value clears a deadline

class TcpConn;
class BufferedConn;
class Handover;
class WithUpstream;
class ByteCounter;
class EarlyConn;

// What a connection is besides a stream, for the code that walks down a chain of wrappers: the
// relay looking for the sockets it can splice and the counters it reports to, the tunnel asking
// whether an early-data handshake is still owed. Every layer of every relayed connection is
// asked, so one virtual call answers: a cross-cast that fails walks the whole class hierarchy
// and compares type names, and those casts were a tenth of a short connection's instructions.
// A class deriving one of these interfaces answers with RolesOf(this) (upstream.hpp); the
// interfaces that can be mixed in declare Roles() again as pure, so that a class which forgets
// does not compile.
struct ConnRoles {
  TcpConn* tcp = nullptr;
  BufferedConn* buffered = nullptr;
  Handover* handover = nullptr;
  WithUpstream* wrapper = nullptr;
  ByteCounter* counter = nullptr;
  EarlyConn* early = nullptr;
};

class Conn {
 public:
  virtual ~Conn() = default;
  // Reads at least one byte, or fails: ErrEOF at the end of the stream (and on every read
  // after it), ErrTimeout when the read deadline passes (nothing is lost), ErrClosed after
  // Close. An empty buf returns 0 at once.
  virtual Task<Result<size_t>> Read(std::span<uint8_t> buf) = 0;
  // Writes all of buf, or fails (a deadline may cut a write short: the stream is then unusable).
  virtual Task<Result<size_t>> Write(std::span<const uint8_t> buf) = 0;
  // Closes both directions and makes pending operations fail with ErrClosed. Any thread; idempotent.
  virtual Status Close() = 0;
  // Half-close: the peer reads EOF, this side can still read.
  virtual Status CloseWrite() = 0;
  virtual Addr LocalAddr() const = 0;
  virtual Addr RemoteAddr() const = 0;
  // A past deadline fails the next operation at once; the zero time clears it.
  virtual Status SetDeadline(Deadline t) = 0;
  virtual Status SetReadDeadline(Deadline t) = 0;
  virtual Status SetWriteDeadline(Deadline t) = 0;
  // The executor (strand) the connection's operations complete on.
  virtual task::Executor GetExecutor() const = 0;
  // The interfaces of ConnRoles this connection derives: none for a plain stream.
  virtual ConnRoles Roles() noexcept { return {}; }
};
using ConnPtr = std::shared_ptr<Conn>;

class PacketConn {
 public:
  virtual ~PacketConn() = default;
  // One datagram into buf (truncated to its size) and the sender.
  virtual Task<Result<std::pair<size_t, AddrPort>>> ReadFrom(std::span<uint8_t> buf) = 0;
  virtual Task<Result<size_t>> WriteTo(std::span<const uint8_t> buf, const AddrPort& to) = 0;
  virtual Status Close() = 0;
  virtual Addr LocalAddr() const = 0;
  virtual Status SetDeadline(Deadline t) = 0;
  virtual Status SetReadDeadline(Deadline t) = 0;
  virtual Status SetWriteDeadline(Deadline t) = 0;
  virtual task::Executor GetExecutor() const = 0;
};
using PacketConnPtr = std::shared_ptr<PacketConn>;

// Reads exactly buf.size() bytes: ErrEOF when the stream ends before the first byte,
// ErrUnexpectedEOF when it ends part-way.
Task<Status> ReadFull(Conn& c, std::span<uint8_t> buf);
// Reads and drops exactly n bytes, failing as ReadFull does.
Task<Status> Discard(Conn& c, size_t n);

}  // namespace core::common::net
