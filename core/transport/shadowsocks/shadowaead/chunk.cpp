#include "core/transport/shadowsocks/shadowaead/chunk.hpp"

#include <algorithm>
#include <cstring>

#include "core/common/net/writeparts.hpp"

namespace core::transport::shadowsocks::shadowaead {

const Error ErrZeroChunk = Error::Sentinel("zero chunk");

readAhead::readAhead(size_t capacity) {
  // Up to the pool's largest class the buffer is pooled; beyond it, one block per connection.
  if (capacity <= static_cast<size_t>(common::pool::kMaxSize)) {
    buf_ = common::pool::Get(static_cast<int64_t>(capacity));
    bulk_.emplace(capacity);
  } else {
    buf_ = common::pool::Buffer(capacity);
  }
}

Task<Status> readAhead::Need(net::Conn& c, size_t n) {
  if (w_ - r_ >= n) co_return Status{};
  if (bulk_) bulk_->Fit(buf_, r_, w_, n);
  if (r_ + n > buf_.size()) {
    std::memmove(buf_.data(), buf_.data() + r_, w_ - r_);
    w_ -= r_;
    r_ = 0;
  }
  while (w_ - r_ < n) {
    auto got = co_await c.Read(buf_.Bytes().subspan(w_));
    if (!got) {
      if (got.error() == common::errors::ErrEOF && w_ != r_) co_return Fail(common::errors::ErrUnexpectedEOF);
      co_return Fail(got.error());
    }
    w_ += *got;
    if (bulk_) bulk_->Read(buf_, *got, w_);
  }
  co_return Status{};
}

std::span<uint8_t> readAhead::Take(size_t n) {
  auto s = buf_.Bytes().subspan(r_, n);
  r_ += n;
  if (r_ == w_) r_ = w_ = 0;
  return s;
}

size_t chunkWriter::SealChunk(uint8_t* out, std::span<const uint8_t> payload) {
  uint8_t len[2] = {static_cast<uint8_t>(payload.size() >> 8), static_cast<uint8_t>(payload.size())};
  aead_->Seal(out, nonce_.data(), len);
  increment(std::span(nonce_).first(aead_->NonceSize()));
  if (payload.empty()) return 2 + crypto::kTagSize;
  aead_->Seal(out + 2 + crypto::kTagSize, nonce_.data(), payload);
  increment(std::span(nonce_).first(aead_->NonceSize()));
  return Overhead() + payload.size();
}

void chunkWriter::Seal(uint8_t* out, std::span<const uint8_t> p) {
  aead_->Seal(out, nonce_.data(), p);
  increment(std::span(nonce_).first(aead_->NonceSize()));
}

namespace {

// Seals chunks of buf from done on into out from used on while a chunk of one byte or more
// still fits.
void sealInto(chunkWriter& w, std::span<const uint8_t> buf, size_t& done, common::pool::Buffer& out, size_t& used) {
  while (done < buf.size() && out.size() - used >= chunkWriter::Overhead() + 1) {
    size_t piece = std::min({buf.size() - done, kMaxPayload, out.size() - used - chunkWriter::Overhead()});
    used += w.SealChunk(out.data() + used, buf.subspan(done, piece));
    done += piece;
  }
}

}  // namespace

Task<Result<size_t>> WriteChunks(const net::ConnPtr& c, chunkWriter& w, std::span<const uint8_t> buf,
                                 common::pool::Buffer& out, size_t used) {
  size_t done = 0;
  do {
    // What does not fit out goes into further buffers of the pool, each of its own size, and
    // all leave in the same system call: a relay's bulk read of 512 KiB costs one write, and a
    // full 64 KiB buffer never a second, tiny one for its tail.
    std::array<common::pool::Buffer, net::kMaxWriteParts - 1> more;
    std::array<std::span<const uint8_t>, net::kMaxWriteParts> parts;
    sealInto(w, buf, done, out, used);
    parts[0] = out.Bytes().first(used);
    size_t count = 1;
    for (auto& m : more) {
      if (done == buf.size()) break;
      const size_t rest = buf.size() - done;
      const size_t need = rest + (rest + kMaxPayload - 1) / kMaxPayload * chunkWriter::Overhead();
      m = common::pool::Get(static_cast<int64_t>(std::min<size_t>(need, common::pool::kMaxSize)));
      size_t mUsed = 0;
      sealInto(w, buf, done, m, mUsed);
      parts[count++] = m.Bytes().first(mUsed);
    }
    if (auto st = co_await net::WriteParts(c, std::span(parts).first(count)); !st) co_return Fail(st.error());
    used = 0;
  } while (done < buf.size());
  co_return buf.size();
}

chunkReader::chunkReader(crypto::AEADPtr aead, uint16_t mask, size_t capacity)
    : aead_(std::move(aead)), mask_(mask), in_(capacity) {}

Task<Status> chunkReader::fail(Error e) {
  broken_ = e;
  co_return Fail(std::move(e));
}

Task<Status> chunkReader::OpenBlock(net::Conn& c, std::span<uint8_t> out) {
  if (broken_) co_return Fail(*broken_);
  auto st = co_await in_.Need(c, out.size() + crypto::kTagSize);
  if (!st) co_return st;
  auto sealed = in_.Take(out.size() + crypto::kTagSize);
  bool ok = aead_->Open(out.data(), nonce_.data(), sealed);
  increment(std::span(nonce_).first(aead_->NonceSize()));
  if (!ok) {
    auto f = co_await fail(Error("cipher: message authentication failed"));
    co_return f;
  }
  co_return Status{};
}

bool chunkReader::OpenBytes(std::span<uint8_t> out, std::span<const uint8_t> sealed) {
  if (broken_ || sealed.size() != out.size() + crypto::kTagSize) return false;
  bool ok = aead_->Open(out.data(), nonce_.data(), sealed);
  increment(std::span(nonce_).first(aead_->NonceSize()));
  if (!ok) broken_ = Error("cipher: message authentication failed");
  return ok;
}

Task<Result<size_t>> chunkReader::Read(net::Conn& c, std::span<uint8_t> buf) {
  if (buf.empty()) co_return 0;
  if (!left_.empty()) {
    size_t n = std::min(buf.size(), left_.size());
    std::memcpy(buf.data(), left_.data(), n);
    left_ = left_.subspan(n);
    co_return n;
  }
  if (broken_) co_return Fail(*broken_);
  if (!pending_) {
    uint8_t len[2];
    auto st = co_await OpenBlock(c, len);
    if (!st) co_return Fail(st.error());
    size_t n = ((size_t{len[0]} << 8) | len[1]) & mask_;
    // An empty chunk is well formed (Snell ends a session on a reused stream with one): it
    // fails this read only, and the next read takes the chunk after it.
    if (n == 0) co_return Fail(ErrZeroChunk);
    pending_ = n;
  }
  size_t n = *pending_;
  auto st = co_await in_.Need(c, n + crypto::kTagSize);
  if (!st) co_return Fail(st.error());
  pending_.reset();
  auto sealed = in_.Take(n + crypto::kTagSize);
  // A caller buffer that holds the whole payload receives it directly; otherwise the chunk is
  // opened where it lies and handed out piece by piece.
  uint8_t* dst = buf.size() >= n ? buf.data() : sealed.data();
  bool ok = aead_->Open(dst, nonce_.data(), sealed);
  increment(std::span(nonce_).first(aead_->NonceSize()));
  if (!ok) {
    auto f = co_await fail(Error("cipher: message authentication failed"));
    co_return Fail(f.error());
  }
  if (dst != buf.data()) {
    std::memcpy(buf.data(), sealed.data(), buf.size());
    left_ = sealed.subspan(buf.size(), n - buf.size());
    co_return buf.size();
  }
  // Further chunks that are already buffered whole and fit go out with this read.
  if (!coalesce_) co_return n;
  co_return n + openBuffered(buf.subspan(n));
}

size_t chunkReader::openBuffered(std::span<uint8_t> buf) {
  size_t done = 0;
  constexpr size_t lenBlock = 2 + crypto::kTagSize;
  while (in_.Buffered() >= lenBlock) {
    auto peek = in_.Peek(lenBlock);
    uint8_t len[2];
    // A length that fails to open, or an empty chunk, stays buffered for the next Read to report.
    if (!aead_->Open(len, nonce_.data(), peek)) return done;
    size_t n = ((size_t{len[0]} << 8) | len[1]) & mask_;
    if (n == 0) return done;
    (void)in_.Take(lenBlock);
    increment(std::span(nonce_).first(aead_->NonceSize()));
    // A payload not yet here whole, or too big for what is left of buf, is the next Read's,
    // which takes it with the length already opened.
    if (in_.Buffered() < n + crypto::kTagSize || buf.size() - done < n) {
      pending_ = n;
      return done;
    }
    auto sealed = in_.Take(n + crypto::kTagSize);
    bool ok = aead_->Open(buf.data() + done, nonce_.data(), sealed);
    increment(std::span(nonce_).first(aead_->NonceSize()));
    if (!ok) {
      // Nothing of this chunk is delivered; the next Read fails.
      broken_ = Error("cipher: message authentication failed");
      return done;
    }
    done += n;
  }
  return done;
}

}  // namespace core::transport::shadowsocks::shadowaead
