// One stream's buffers and ends, and the Conn over it. Internal to this folder; every member of
// StreamState is used with the connection's lock held.
#pragma once

#include <array>
#include <deque>
#include <memory>
#include <optional>
#include <vector>

#include <ngtcp2/ngtcp2.h>

#include "core/transport/quic/conn.hpp"

namespace core::transport::quic::engine {

class ConnImpl;

struct StreamState {
  StreamState(int64_t id, bool bidi, bool local) : id(id), bidi(bidi), local(local) {}

  // Receiving side.
  void Received(const uint8_t* data, size_t n, bool fin);
  // Copies up to out.size() buffered bytes; how many.
  size_t Take(std::span<uint8_t> out);
  bool CanRead() const { return bidi || !local; }

  // Sending side: the bytes written stay in their chunks until the peer acknowledges them
  // (ngtcp2 sends them again from there when a packet is lost).
  bool CanWrite() const { return bidi || local; }
  void Queue(std::span<const uint8_t> data);
  uint64_t Unacked() const { return written - ackedTo; }
  bool HasToSend() const { return !writeErr && (sent < written || (finQueued && !finSent)); }
  size_t Unsent(std::array<ngtcp2_vec, 8>& vecs) const;
  uint64_t UnsentBytes() const { return written - sent; }
  static uint64_t VecBytes(const std::array<ngtcp2_vec, 8>& vecs, size_t n);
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
  uint64_t sent = 0;     // end of what ngtcp2 took
  uint64_t ackedTo = 0;
  bool finQueued = false;
  bool finSent = false;
  std::optional<Error> writeErr;
  bool closed = false;  // ngtcp2 is done with the stream

  net::Deadline readDeadline{};
  net::Deadline writeDeadline{};
};

StreamPtr NewStream(std::shared_ptr<ConnImpl> conn, std::shared_ptr<StreamState> s);

}  // namespace core::transport::quic::engine
