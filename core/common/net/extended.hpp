// Writes that let a wrapper put its header in front of the payload without copying it.
//
//   auto b = HeadroomBuffer::Make(w->FrontHeadroom(), n);   // n payload bytes, room in front
//   std::memcpy(b.Payload().data(), src, n);
//   co_await w->WriteBuffer(std::move(b));                  // the wrapper frames in place
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "core/common/net/conn.hpp"
#include "core/common/pool/pool.hpp"

namespace core::common::net {

// A byte buffer holding a payload with free room in front of it. Each wrapper on the way down
// takes a part of that room for its own header (Prepend) and hands the buffer on.
class HeadroomBuffer {
 public:
  HeadroomBuffer() = default;
  // Room for headroom bytes in front of size payload bytes (not initialised); from the pool
  // when the whole fits a size class, a plain heap block otherwise.
  static HeadroomBuffer Make(size_t headroom, size_t size);

  // The bytes from the current front to the end: headers taken so far and the payload.
  std::span<uint8_t> Bytes() { return storage_.Bytes().subspan(front_); }
  std::span<const uint8_t> Bytes() const { return storage_.Bytes().subspan(front_); }
  size_t Size() const { return storage_.size() - front_; }
  // Room still free in front.
  size_t Headroom() const { return front_; }
  // Moves the front n bytes forward into the room and returns those n bytes for the caller to
  // fill; an empty span when the room is smaller than n.
  std::span<uint8_t> Prepend(size_t n);

 private:
  pool::Buffer storage_;
  size_t front_ = 0;
};

// What a connection offers when it can take a HeadroomBuffer.
class ExtendedWriter {
 public:
  virtual ~ExtendedWriter() = default;
  // Room that WriteBuffer needs in front of the payload.
  virtual size_t FrontHeadroom() const = 0;
  // Writes the buffer's bytes as one unit of this connection (one frame, one message) and
  // reports the number of bytes it held on entry. The buffer is consumed whatever happens.
  virtual Task<Result<size_t>> WriteBuffer(HeadroomBuffer b) = 0;
};

// A buffer for payload through c: c's headroom when c is an ExtendedWriter, none otherwise.
HeadroomBuffer MakeBufferFor(const Conn& c, size_t size);
// Writes b through c: WriteBuffer when c is an ExtendedWriter, otherwise a plain Write of
// b.Bytes(). Reports the number of bytes that b held.
Task<Result<size_t>> WriteBufferTo(ConnPtr c, HeadroomBuffer b);

}  // namespace core::common::net
