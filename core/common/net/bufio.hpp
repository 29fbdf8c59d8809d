// A read buffer in front of a stream: look at bytes before consuming them.
//
//   BufferedReader r(*conn);
//   auto p = co_await r.Peek(5);        // p.data: the next 5 bytes, still unread
//   co_await r.Discard(2);              // skips them
//   auto n = co_await r.Read(buf);      // buffered bytes first, then the stream
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>

#include "core/common/errors/errors.hpp"
#include "core/common/net/conn.hpp"
#include "core/common/pool/pool.hpp"

namespace core::common::net {

extern const Error ErrBufferFull;         // "bufio: buffer full"
extern const Error ErrInvalidUnreadByte;  // "bufio: invalid use of UnreadByte"

// What Peek saw: the bytes (valid until the next read) and, when fewer than asked, why.
struct PeekResult {
  std::span<const uint8_t> data;
  std::optional<Error> err;
};

// Reads its stream in chunks of up to kSize bytes. One task reads at a time. The buffer comes
// from the pool when bytes are to be read into it and goes back once a read or discard has
// taken all it held, so a reader with nothing waiting holds none (a connection relayed
// past its reader keeps no buffer).
class BufferedReader {
 public:
  static constexpr size_t kSize = 4096;

  explicit BufferedReader(Conn& c) : conn_(c) {}
  BufferedReader(const BufferedReader&) = delete;
  BufferedReader& operator=(const BufferedReader&) = delete;

  // The next n bytes without consuming them, reading the stream as needed. Fewer come with an
  // error: the stream's (end of stream, time-out), or ErrBufferFull when n exceeds kSize (then
  // the bytes are what a full buffer holds).
  Task<PeekResult> Peek(size_t n);
  // Skips n bytes, reading the stream as needed; fails when the stream ends first.
  Task<Result<size_t>> Discard(size_t n);
  // Buffered bytes first; with an empty buffer, one read of the stream (straight into buf
  // when buf is at least kSize bytes).
  Task<Result<size_t>> Read(std::span<uint8_t> buf);
  Task<Result<uint8_t>> ReadByte();
  // Puts back the byte of the last ReadByte; fails unless the last operation was one.
  Status UnreadByte();
  // With bytes waiting, copies them into buf (no read); with none, one read of the stream
  // straight into buf.
  Task<Result<size_t>> ReadBuffer(std::span<uint8_t> buf);
  // The bytes waiting in the buffer, and their view (valid until the next read).
  size_t Buffered() const { return w_ - r_; }
  std::span<const uint8_t> BufferedBytes() const { return {buf_.data() + r_, w_ - r_}; }
  // Whether the reader holds a buffer now.
  bool HoldsBuffer() const { return static_cast<bool>(buf_); }

 private:
  // One read of the stream after the waiting bytes; a failure is kept for the next caller.
  Task<void> fill();
  // Moves waiting bytes into buf.
  size_t copyOut(std::span<uint8_t> buf);
  // Hands out (and forgets) a kept failure.
  std::optional<Error> takeErr();
  // Takes the buffer from the pool unless held.
  void hold();
  // Gives the buffer back when nothing waits in it.
  void releaseIfEmpty();

  Conn& conn_;
  pool::Buffer buf_;
  size_t r_ = 0, w_ = 0;
  std::optional<Error> err_;
  bool lastWasByte_ = false;
};

}  // namespace core::common::net
