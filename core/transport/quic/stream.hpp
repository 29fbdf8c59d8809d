// One stream's buffers and ends, and the Conn over it. Internal to this folder; every member of
// StreamState is used with the connection's lock held.
#pragma once

#include <array>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "core/common/task/waitlist.hpp"
#include "core/transport/quic/conn.hpp"

namespace core::transport::quic {

namespace task = common::task;

// What a stream needs of the connection it belongs to.
class StreamHost {
 public:
  virtual ~StreamHost() = default;
  // The one lock of the connection and the list its parked operations wait on.
  virtual std::mutex& Mutex() const = 0;
  virtual task::WaitList& Changed() = 0;
  // With the lock held:
  virtual void Consumed(int64_t id, size_t n) = 0;  // the application read n bytes of stream id
  virtual void Flush() = 0;                         // builds and queues what can be sent
  // How many unacknowledged bytes one stream may hold before its writer waits.
  virtual uint64_t SendBufferLimit() = 0;
  virtual void ShutdownRead(int64_t id, uint64_t code) = 0;
  virtual void ShutdownWrite(int64_t id, uint64_t code) = 0;
  // Without the lock: writes out what the calls above queued.
  virtual void SendQueued() = 0;
  // Parks lk's owner until a change, the deadline or ctx's end: false when the deadline passed,
  // an error when ctx ended or the wait was cancelled.
  virtual Task<Result<bool>> Park(std::unique_lock<std::mutex>& lk, std::optional<task::TimePoint> deadline,
                                  const Context* ctx) = 0;
  virtual net::Addr LocalAddr() const = 0;
  virtual net::AddrPort RemoteAddr() const = 0;
};

struct StreamState {
  StreamState(int64_t id, bool bidi, bool local) : id(id), bidi(bidi), local(local) {}

  // Receiving side.
  void Received(const uint8_t* data, size_t n, bool fin);
  // Copies up to out.size() buffered bytes; how many.
  size_t Take(std::span<uint8_t> out);
  bool CanRead() const { return bidi || !local; }

  // Sending side: the bytes written stay in their chunks until the peer acknowledges them
  // (the engine sends them again from there when a packet is lost).
  bool CanWrite() const { return bidi || local; }
  void Queue(std::span<const uint8_t> data);
  uint64_t Unacked() const { return written - ackedTo; }
  bool HasToSend() const { return !writeErr && (sent < written || (finQueued && !finSent)); }
  uint64_t UnsentBytes() const { return written - sent; }
  // Copies the written bytes from offset on (not yet acknowledged: offset >= chunkBase) into
  // out; how many.
  size_t CopyAt(uint64_t offset, std::span<uint8_t> out) const;
  void Sent(uint64_t n, bool fin);
  void Acked(uint64_t upTo);

  // Ends.
  void Closed(std::optional<uint64_t> code);
  void ResetByPeer(uint64_t code);
  void StoppedByPeer(uint64_t code);
  void Fail(const Error& e);

  const int64_t id;
  const bool bidi;
  const bool local;

  std::vector<uint8_t> in;  // received, not yet read: in[inPos..]
  size_t inPos = 0;
  bool finRecv = false;
  std::optional<Error> readErr;
  bool readStopped = false;

  std::deque<std::vector<uint8_t>> chunks;  // chunks.front() starts at offset chunkBase
  uint64_t chunkBase = 0;
  uint64_t written = 0;  // end of what the application wrote
  uint64_t sent = 0;     // end of what the engine has sent
  uint64_t ackedTo = 0;
  bool finQueued = false;
  bool finSent = false;
  std::optional<Error> writeErr;
  bool closed = false;  // the engine is done with the stream

  net::Deadline readDeadline{};
  net::Deadline writeDeadline{};

  // The stream's parked reader waits here rather than on the connection's list, so bytes for
  // one stream wake its reader alone, not every parked operation of the connection. Woken (with
  // the connection's lock held, then this list's) whenever what a read sees may have changed.
  task::WaitList reader;
  void WakeReader();
};

StreamPtr NewStream(std::shared_ptr<StreamHost> conn, std::shared_ptr<StreamState> s);

}  // namespace core::transport::quic
