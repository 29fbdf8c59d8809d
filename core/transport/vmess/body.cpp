/*
 * Seals and opens the body of one direction. The writer cuts data into chunks, each a length, a
 * sealed payload and padding, and the reader buffers the stream, decodes a length, waits for the
 * whole chunk and opens it. Both sides must step the chunk counter, the SHAKE stream and the CFB
 * stream in the same order, since nothing on the wire resynchronises them. An empty chunk marks
 * the end. Without chunking, bytes pass straight through, under CFB where that is the security.
 */
#include "core/transport/vmess/body.hpp"

#include <algorithm>
#include <chrono>
#include <cstring>

#include "core/common/crypto/hash.hpp"
#include "core/transport/vmess/xudp.hpp"

namespace core::transport::vmess {

namespace crypto = common::crypto;

const Error ErrChunk = Error::Sentinel("vmess: damaged body chunk");

namespace {

// Padding only disguises lengths: a fast generator per thread, seeded from the clock.
void fillPadding(uint8_t* p, size_t n) {
  // Setting the low bit keeps the seed from being zero, a state these shifts and XORs could never
  // leave.
  thread_local uint64_t s = static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count()) | 1;
  for (size_t i = 0; i < n; ++i) {
    s ^= s << 13;
    s ^= s >> 7;
    s ^= s << 17;
    p[i] = static_cast<uint8_t>(s >> 24);
  }
}

void putBE16(uint8_t* p, size_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}

void putBE32(uint8_t* p, uint32_t v) {
  for (int i = 3; i >= 0; --i, v >>= 8) p[i] = static_cast<uint8_t>(v);
}

// ChaCha20-Poly1305 keys grow from 16 bytes by MD5 twice.
std::array<uint8_t, 32> chachaKey(const Key16& k) {
  auto a = crypto::MD5(k);
  auto b = crypto::MD5(a);
  std::array<uint8_t, 32> out;
  std::copy(a.begin(), a.end(), out.begin());
  std::copy(b.begin(), b.end(), out.begin() + 16);
  return out;
}

crypto::AEADPtr newAEAD(uint8_t security, const Key16& key) {
  Result<crypto::AEADPtr> a = security == SecurityChaCha20Poly1305
                                  ? crypto::NewAEAD(crypto::AEADKind::ChaCha20Poly1305, chachaKey(key))
                                  : crypto::NewAEAD(crypto::AEADKind::AESGCM, key);
  if (!a) std::abort();  // fixed, valid key sizes
  return std::move(*a);
}

// An end of stream inside a chunk means truncation, so it must not look like a clean end; other
// errors pass unchanged.
Error midChunk(const Error& e) { return e == errors::ErrEOF ? errors::ErrUnexpectedEOF : e; }

}  // namespace

BodyCodec::BodyCodec(BodyParams p, bool encrypt) : security_(p.Security), iv_(p.IV) {
  bool aeadSec = security_ == SecurityAES128GCM || security_ == SecurityChaCha20Poly1305;
  chunked_ = (p.Options & OptionChunkStream) != 0 && security_ != SecurityZero;
  masked_ = chunked_ && (p.Options & OptionChunkMasking) != 0;
  authLen_ = chunked_ && aeadSec && (p.Options & OptionAuthenticatedLength) != 0;
  // Padding is used only when the length is masked or sealed as well; the option alone has no
  // effect.
  padded_ = chunked_ && aeadSec && (masked_ || authLen_) && (p.Options & OptionGlobalPadding) != 0;
  if (aeadSec) aead_ = newAEAD(security_, p.Key);
  if (authLen_) lenAEAD_ = newAEAD(security_, KDF16(p.Key, {Text("auth_len")}));
  if (security_ == SecurityAES128CFB) {
    // A running stream has already moved past the response header, so a fresh one made from the
    // same key and IV would decrypt the body wrongly.
    if (p.ContinueCFB) {
      cfb_ = std::move(p.ContinueCFB);
    } else {
      auto s = crypto::NewStream(crypto::StreamKind::AESCFB, p.Key, p.IV, encrypt);
      if (!s) std::abort();
      cfb_ = std::move(*s);
    }
  }
  // Seeded with the IV alone, so both ends draw the same paddings and masks as long as they draw
  // in the same order.
  if (masked_ || padded_) shake_.emplace(p.IV);
}

// Bytes a sealed payload has beyond its data: the 16-byte AEAD tag, or the 4-byte FNV-1a hash
// under CFB.
size_t BodyCodec::overhead() const {
  switch (security_) {
    case SecurityAES128GCM:
    case SecurityChaCha20Poly1305:
      return 16;
    case SecurityAES128CFB:
      return 4;
    default:
      return 0;
  }
}

// The big-endian chunk counter followed by IV bytes 2 to 11, so successive chunks get different
// nonces.
void BodyCodec::nonce(uint8_t out[12], uint16_t counter) const {
  putBE16(out, counter);
  std::memcpy(out + 2, iv_.data() + 2, 10);
}

// For each chunk the padding is drawn before the mask, by writer and reader alike. Swapping the
// two would make every later length wrong.
size_t BodyCodec::nextPadding() { return padded_ ? shake_->Next16() % 64 : 0; }
uint16_t BodyCodec::nextMask() { return masked_ && !authLen_ ? shake_->Next16() : 0; }

// Allows the largest padding, 63, for each chunk. With GCM and a 2-byte length, 20000 bytes need
// two chunks: 20000 + 2 * (2 + 16 + 63) = 20162. Zero bytes give 0, so this does not cover the end
// chunk.
size_t BodyWriter::SealedSize(size_t n) const {
  if (!chunked()) return n;
  size_t chunks = (n + MaxChunkData - 1) / MaxChunkData;
  return n + chunks * (lengthFieldSize() + overhead() + 63);
}

size_t BodyWriter::sealChunk(std::span<const uint8_t> data, uint8_t* out) {
  size_t pad = nextPadding();
  size_t lfs = lengthFieldSize();
  size_t sealed = data.size() + overhead();
  // The length counts the sealed payload and the padding but not the length field itself. The
  // largest datagram gives at most 65455 + 16 + 63 = 65534, which still fits 16 bits.
  size_t value = sealed + pad;
  uint8_t* payload = out + lfs;
  uint8_t iv[12];
  nonce(iv, counter_);
  switch (security_) {
    case SecurityAES128GCM:
    case SecurityChaCha20Poly1305:
      aead_->Seal(payload, iv, data);
      break;
    case SecurityAES128CFB:
      putBE32(payload, FNV1a(data));
      if (!data.empty()) std::memmove(payload + 4, data.data(), data.size());
      break;
    default:
      if (!data.empty()) std::memmove(payload, data.data(), data.size());
      break;
  }
  fillPadding(payload + sealed, pad);
  if (authLen_) {
    uint8_t len[2];
    // The tag's 16 bytes are left out here and added back by decodeLength. The two length bytes
    // then seal to 18, the size lengthFieldSize reports.
    putBE16(len, value - 16);
    lenAEAD_->Seal(out, iv, len);
  } else {
    putBE16(out, value ^ nextMask());
  }
  // CFB runs over length, hash, data and padding as one stream, so this has to come after all of
  // them are in place.
  if (cfb_) cfb_->XORKeyStream(out, out, lfs + value);
  ++counter_;
  return lfs + value;
}

size_t BodyWriter::Seal(std::span<const uint8_t> data, std::span<uint8_t> out) {
  if (!chunked()) {
    if (cfb_) {
      cfb_->XORKeyStream(out.data(), data.data(), data.size());
    } else if (!data.empty()) {
      std::memcpy(out.data(), data.data(), data.size());
    }
    return data.size();
  }
  size_t n = 0;
  // Empty data writes nothing, because an empty chunk would tell the peer that the stream has
  // ended.
  while (!data.empty()) {
    size_t take = std::min(data.size(), MaxChunkData);
    n += sealChunk(data.first(take), out.data() + n);
    data = data.subspan(take);
  }
  return n;
}

Result<size_t> BodyWriter::SealDatagram(std::span<const uint8_t> data, std::span<uint8_t> out) {
  if (data.size() > MaxDatagram) return Fail(ErrDatagramTooLarge);
  if (!chunked()) return Seal(data, out);
  if (data.empty()) return 0;  // an empty chunk would end the stream
  // A datagram is never split, even above MaxChunkData, since the reader takes one chunk as one
  // datagram.
  return sealChunk(data, out.data());
}

// The end chunk still carries its tag or hash and any padding, so out needs room for the length
// field, the overhead and up to 63 bytes more.
size_t BodyWriter::SealEnd(std::span<uint8_t> out) { return chunked() ? sealChunk({}, out.data()) : 0; }

// Unread bytes lie in [r_, w_). Moving them would invalidate an open payload at [pr_, pe_), so
// this may run only once that payload has been handed out, which is when Read calls nextChunk.
Task<Status> BodyReader::ensure(net::Conn& c, size_t n) {
  if (!buf_) buf_ = common::pool::Get(int64_t(kPooled));
  bulk_.Fit(buf_, r_, w_, n);
  if (n > buf_.size()) {
    bulk_.Move(buf_, r_, w_, n);
  } else if (r_ + n > buf_.size()) {
    std::memmove(buf_.data(), buf_.data() + r_, w_ - r_);
    w_ -= r_;
    r_ = 0;
  }
  while (w_ - r_ < n) {
    // Reads as much as the buffer has room for, not just n; the surplus serves later chunks.
    auto got = co_await c.Read(buf_.Bytes().subspan(w_));
    // An end of stream is clean only when no byte of a next chunk is buffered.
    if (!got) co_return Fail(w_ == r_ ? got.error() : midChunk(got.error()));
    // Decrypted once, on arrival and in stream order, so the buffer holds plain bytes under CFB
    // and later steps must not decrypt again.
    if (cfb_) cfb_->XORKeyStream(buf_.data() + w_, buf_.data() + w_, *got);
    w_ += *got;
    bulk_.Read(buf_, *got, w_);
  }
  co_return Status{};
}

// Needs the whole length field buffered and must run once per chunk, because it advances the SHAKE
// stream. The result stays in pending_ so that an interrupted read does not draw again.
Status BodyReader::decodeLength() {
  uint8_t* head = buf_.data() + r_;
  size_t pad = nextPadding();
  size_t value = 0;
  if (authLen_) {
    uint8_t iv[12], len[2];
    nonce(iv, counter_);
    if (!lenAEAD_->Open(len, iv, std::span<const uint8_t>(head, 18))) return Fail(ErrChunk);
    value = (size_t{len[0]} << 8 | len[1]) + 16;
  } else {
    value = (size_t{head[0]} << 8 | head[1]) ^ nextMask();
  }
  // Ensures that the sealed size without padding is at least the overhead, so the subtractions in
  // openChunk cannot wrap below zero.
  if (value < overhead() + pad) return Fail(ErrChunk);
  pending_ = Pending{value, pad};
  return Status{};
}

Result<size_t> BodyReader::openChunk(std::span<uint8_t> direct) {
  size_t lfs = lengthFieldSize();
  size_t value = pending_->value, pad = pending_->pad;
  pending_.reset();
  uint8_t* payload = buf_.data() + r_ + lfs;
  size_t sealed = value - pad;
  size_t start = 0, len = 0;
  switch (security_) {
    case SecurityAES128GCM:
    case SecurityChaCha20Poly1305: {
      uint8_t iv[12];
      nonce(iv, counter_);
      len = sealed - 16;
      // A payload that fits the reader's buffer is opened there: one pass over the bytes
      // rather than opening in place and copying out.
      if (len > 0 && direct.size() >= len) {
        if (!aead_->Open(direct.data(), iv, std::span<const uint8_t>(payload, sealed))) return Fail(ErrChunk);
        ++counter_;
        pr_ = pe_ = 0;
        r_ += lfs + value;
        return len;
      }
      if (!aead_->Open(payload, iv, std::span<const uint8_t>(payload, sealed))) return Fail(ErrChunk);
      break;
    }
    case SecurityAES128CFB: {
      uint32_t want = uint32_t{payload[0]} << 24 | uint32_t{payload[1]} << 16 | uint32_t{payload[2]} << 8 | payload[3];
      if (FNV1a(std::span<const uint8_t>(payload + 4, sealed - 4)) != want) return Fail(ErrChunk);
      start = 4;
      len = sealed - 4;
      break;
    }
    default:
      len = sealed;
      break;
  }
  ++counter_;
  pr_ = r_ + lfs + start;
  pe_ = pr_ + len;
  // r_ passes the chunk while its payload is still in the buffer at [pr_, pe_), where it stays
  // until Read copies it out.
  r_ += lfs + value;
  if (len == 0) {
    eof_ = true;
    return Fail(errors::ErrEOF);
  }
  return size_t{0};
}

Task<Result<size_t>> BodyReader::nextChunk(net::Conn& c, std::span<uint8_t> direct) {
  size_t lfs = lengthFieldSize();
  // A length left by an earlier read that failed while waiting for the payload is used again here.
  if (!pending_) {
    if (auto s = co_await ensure(c, lfs); !s) co_return Fail(s.error());
    if (auto s = decodeLength(); !s) co_return Fail(s.error());
  }
  if (auto s = co_await ensure(c, lfs + pending_->value); !s) co_return Fail(midChunk(s.error()));
  co_return openChunk(direct);
}

Task<Result<size_t>> BodyReader::Read(net::Conn& c, std::span<uint8_t> out, bool datagram) {
  if (eof_) co_return Fail(errors::ErrEOF);
  if (out.empty()) co_return 0;
  if (!chunked()) {
    if (w_ > r_) {
      size_t n = std::min(out.size(), w_ - r_);
      std::memcpy(out.data(), buf_.data() + r_, n);
      r_ += n;
      co_return n;
    }
    auto n = co_await c.Read(out);
    if (!n) co_return Fail(n.error());
    if (cfb_) cfb_->XORKeyStream(out.data(), out.data(), *n);
    co_return *n;
  }
  size_t n = 0;  // delivered into out
  for (;;) {
    if (pr_ == pe_) {
      // A stream read takes a chunk that fits out straight into it; a datagram is opened where
      // it lies, to be dropped whole when it does not fit.
      auto direct = co_await nextChunk(c, datagram ? std::span<uint8_t>() : out);
      if (!direct) co_return Fail(direct.error());
      n = *direct;
    }
    // A datagram (one chunk) larger than out is dropped whole; the read goes on with the next.
    if (n > 0 || !datagram || pe_ - pr_ <= out.size()) break;
    pr_ = pe_;
  }
  if (n == 0) {
    n = std::min(out.size(), pe_ - pr_);
    std::memcpy(out.data(), buf_.data() + pr_, n);
    pr_ = datagram ? pe_ : pr_ + n;
  }
  // A stream read goes on through chunks that have arrived whole, so that one read (and the
  // caller's next write) carries more than one chunk.
  while (!datagram && n < out.size() && pr_ == pe_) {
    size_t lfs = lengthFieldSize();
    if (!pending_) {
      if (w_ - r_ < lfs) break;
      if (auto s = decodeLength(); !s) co_return Fail(s.error());
    }
    if (w_ - r_ < lfs + pending_->value) break;
    auto direct = openChunk(out.subspan(n));
    if (!direct) {
      if (direct.error() == errors::ErrEOF) break;  // the end chunk: the next read reports it
      co_return Fail(direct.error());
    }
    if (*direct > 0) {
      n += *direct;
      continue;
    }
    size_t more = std::min(out.size() - n, pe_ - pr_);
    std::memcpy(out.data() + n, buf_.data() + pr_, more);
    pr_ += more;
    n += more;
  }
  co_return n;
}

}  // namespace core::transport::vmess
