// Progress through one frame of a framed stream, kept across reads that a deadline, a close or
// a cancellation cuts short: the head read so far, then the body read so far (or still to be
// dropped). A protocol's frame reader keeps one as a member, so that the read after a cut goes
// on where the last one stopped instead of taking the middle of a head for its start.
//
//   if (auto st = co_await fr_.ReadHead(c, 2); !st) ...       // the length field
//   size_t len = fr_.Head()[0] << 8 | fr_.Head()[1];
//   auto whole = co_await fr_.ReadBody(c, len, buf);          // true: in buf; false: dropped
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "core/common/net/conn.hpp"

namespace core::common::net {

// ReadFull that keeps its place: buf[0, have) is read already, and every byte read is counted
// into have at once, so a read that a deadline cuts short goes on from there next time. The
// ends of the stream are reported as ReadFull does, taking the bytes before `have` into account.
Task<Status> ReadFullKept(Conn& c, std::span<uint8_t> buf, size_t& have);

class FrameReader {
 public:
  // Reads until the head holds n bytes (nothing past them). ErrEOF when the stream ends before
  // the frame's first byte, ErrUnexpectedEOF when it ends inside the frame; after any failure
  // the bytes read so far stay and the next call goes on from them.
  Task<Status> ReadHead(Conn& c, size_t n);
  // The head bytes read so far (valid until the next ReadHead).
  std::span<const uint8_t> Head() const { return {head_.data(), have_}; }
  // Reads the frame's body of `size` bytes into out when out holds it (true), or drops it
  // (false), then starts the next frame. Once begun, a body read by an earlier, cut attempt
  // goes on into this attempt's out; when out is now too small, the body is dropped after all.
  Task<Result<bool>> ReadBody(Conn& c, size_t size, std::span<uint8_t> out);
  // Drops `size` body bytes, then starts the next frame.
  Task<Status> SkipBody(Conn& c, size_t size);
  // Forgets the frame (its head was all it had): the next read starts a new one.
  void Next();
  // True between a frame's first byte and its end.
  bool InFrame() const { return have_ > 0 || mode_ != Body::None; }

 private:
  enum class Body { None, Reading, Dropping };
  std::vector<uint8_t> head_;
  size_t have_ = 0;  // head bytes read
  Body mode_ = Body::None;
  std::vector<uint8_t> early_;  // body bytes an attempt read before it was cut (Reading)
  size_t left_ = 0;             // body bytes still to drop (Dropping)
};

}  // namespace core::common::net
