/*
 * Keeps unread bytes between two offsets, r_ and w_, in one pooled buffer, and refills it from the
 * stream on demand. Peek, Discard and ReadByte loop over fill, which stores a failure rather than
 * returning it; the caller hands it out once through takeErr, after the bytes that arrived before
 * it. Each operation clears lastWasByte_ first, so only a ReadByte just before permits an unread.
 */
#include "core/common/net/bufio.hpp"

#include <algorithm>
#include <cstring>

namespace core::common::net {

const Error ErrBufferFull = Error::Sentinel("bufio: buffer full");
const Error ErrInvalidUnreadByte = Error::Sentinel("bufio: invalid use of UnreadByte");

void BufferedReader::hold() {
  if (!buf_) buf_ = pool::Get(kSize);
}

void BufferedReader::releaseIfEmpty() {
  if (r_ != w_ || !buf_) return;
  buf_ = pool::Buffer();
  r_ = w_ = 0;
}

Task<void> BufferedReader::fill() {
  hold();
  if (r_ > 0) {  // make room behind the waiting bytes
    std::memmove(buf_.data(), buf_.data() + r_, w_ - r_);
    w_ -= r_;
    r_ = 0;
  }
  // Callers must leave room here: Peek stops at kSize and the others call with nothing waiting.
  // With r_ at 3 and w_ at 5, two bytes move to the front and 4094 are free.
  auto n = co_await conn_.Read(std::span<uint8_t>(buf_.data() + w_, kSize - w_));
  if (n) {
    w_ += *n;
  } else {
    err_ = n.error();
    releaseIfEmpty();
  }
}

std::optional<Error> BufferedReader::takeErr() { return std::exchange(err_, std::nullopt); }

Task<PeekResult> BufferedReader::Peek(size_t n) {
  lastWasByte_ = false;
  while (Buffered() < n && Buffered() < kSize && !err_) co_await fill();
  // A stream failure met on the way stays in err_ for a later call.
  if (n > kSize) co_return PeekResult{BufferedBytes(), ErrBufferFull};
  if (Buffered() < n) {
    auto e = takeErr();
    co_return PeekResult{BufferedBytes(), e ? *e : ErrBufferFull};
  }
  co_return PeekResult{BufferedBytes().first(n), std::nullopt};
}

Task<Result<size_t>> BufferedReader::Discard(size_t n) {
  lastWasByte_ = false;
  size_t remain = n;
  for (;;) {
    size_t skip = std::min(Buffered(), remain);
    r_ += skip;
    remain -= skip;
    if (remain == 0) {
      releaseIfEmpty();
      co_return n;
    }
    if (auto e = takeErr()) co_return Fail(*e);
    // Reached only with the buffer drained. Discard(5) on "abc" skips 3, loads "defgh", skips 2
    // and leaves "fgh".
    co_await fill();
  }
}

Task<Result<size_t>> BufferedReader::Read(std::span<uint8_t> buf) {
  lastWasByte_ = false;
  if (r_ == w_) {
    if (auto e = takeErr()) co_return Fail(*e);
    if (buf.empty()) co_return 0;
    // A large read of an empty buffer goes straight to the caller's memory.
    if (buf.size() >= kSize) co_return co_await conn_.Read(buf);
    // A ReadByte that took the last byte keeps the buffer and its offsets, so they restart here.
    r_ = w_ = 0;
    hold();
    auto got = co_await conn_.Read(buf_.Bytes());
    if (!got) {
      releaseIfEmpty();
      co_return Fail(got.error());
    }
    w_ = *got;
  }
  co_return copyOut(buf);
}

size_t BufferedReader::copyOut(std::span<uint8_t> buf) {
  size_t n = std::min(buf.size(), Buffered());
  if (n > 0) std::memcpy(buf.data(), buf_.data() + r_, n);
  r_ += n;
  releaseIfEmpty();
  return n;
}

Task<Result<uint8_t>> BufferedReader::ReadByte() {
  lastWasByte_ = false;
  while (r_ == w_) {
    if (auto e = takeErr()) co_return Fail(*e);
    co_await fill();
  }
  lastWasByte_ = true;
  co_return buf_[r_++];
}

Status BufferedReader::UnreadByte() {
  if (!lastWasByte_ || r_ == 0) return Fail(ErrInvalidUnreadByte);
  lastWasByte_ = false;
  --r_;
  return {};
}

Task<Result<size_t>> BufferedReader::ReadBuffer(std::span<uint8_t> buf) {
  lastWasByte_ = false;
  if (Buffered() > 0) co_return copyOut(buf);
  if (auto e = takeErr()) co_return Fail(*e);
  co_return co_await conn_.Read(buf);
}

}  // namespace core::common::net
