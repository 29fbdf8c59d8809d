/*
 * Reads length-framed data one frame at a time, head first and then body, so that a call which
 * fails midway can simply be made again. Progress lives in the reader and not in the coroutines:
 * have_ counts the head, early_ keeps a partial body, left_ counts what is still to drop, and
 * mode_ says which of the last two applies. Finishing a body calls Next, which clears them all.
 */
#include "core/common/net/framereader.hpp"

#include <algorithm>
#include <array>
#include <cstring>

namespace core::common::net {

namespace {

// Inside a frame, the end of the stream cuts it short.
Error inFrame(const Error& e) { return e == errors::ErrEOF ? errors::ErrUnexpectedEOF : e; }

}  // namespace

Task<Status> ReadFullKept(Conn& c, std::span<uint8_t> buf, size_t& have) {
  while (have < buf.size()) {
    auto n = co_await c.Read(buf.subspan(have));
    if (!n) {
      if (n.error() == errors::ErrEOF && have > 0) co_return Fail(errors::ErrUnexpectedEOF);
      co_return Fail(n.error());
    }
    have += *n;
  }
  co_return Status{};
}

Task<Status> FrameReader::ReadHead(Conn& c, size_t n) {
  if (head_.size() < n) head_.resize(n);
  // With the head already complete this returns at once, so a retry after a cut body passes
  // through here without reading.
  co_return co_await ReadFullKept(c, std::span(head_).first(n), have_);
}

Task<Result<bool>> FrameReader::ReadBody(Conn& c, size_t size, std::span<uint8_t> out) {
  if (mode_ == Body::None) {
    mode_ = size <= out.size() ? Body::Reading : Body::Dropping;
    left_ = size;
  }
  if (mode_ == Body::Reading && size > out.size()) {
    // An earlier attempt began it into a larger buffer: it no longer fits, so it goes whole.
    mode_ = Body::Dropping;
    // With size 5 and 2 bytes kept in early_, 3 are left on the stream to drop.
    left_ = size - early_.size();
    early_.clear();
  }
  if (mode_ == Body::Dropping) {
    auto st = co_await SkipBody(c, left_);
    if (!st) co_return Fail(st.error());
    co_return false;
  }
  size_t got = early_.size();
  if (got > 0) std::memcpy(out.data(), early_.data(), got);
  while (got < size) {
    auto n = co_await c.Read(out.subspan(got, size - got));
    if (!n) {
      // out belongs to the caller and the next attempt may bring another buffer, so the partial
      // body is copied out.
      early_.assign(out.begin(), out.begin() + static_cast<ptrdiff_t>(got));
      co_return Fail(inFrame(n.error()));
    }
    got += *n;
  }
  Next();
  co_return true;
}

Task<Status> FrameReader::SkipBody(Conn& c, size_t size) {
  // When a drop is already under way, size is ignored and left_ goes on counting down.
  if (mode_ != Body::Dropping) {
    mode_ = Body::Dropping;
    left_ = size;
  }
  std::array<uint8_t, 2048> sink;
  while (left_ > 0) {
    auto n = co_await c.Read(std::span(sink).first(std::min(left_, sink.size())));
    if (!n) co_return Fail(inFrame(n.error()));
    left_ -= *n;
  }
  Next();
  co_return Status{};
}

void FrameReader::Next() {
  have_ = 0;
  mode_ = Body::None;
  early_.clear();
  left_ = 0;
}

}  // namespace core::common::net
