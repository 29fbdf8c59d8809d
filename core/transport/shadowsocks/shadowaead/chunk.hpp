// The length-and-payload chunk framing of the Shadowsocks AEAD streams, shared by the 2017 and
// 2022 formats: each chunk is seal(u16be length) then seal(payload), with a little-endian nonce
// counter that moves after every seal or open.
//
//   chunkWriter w(std::move(aead));
//   size_t n = w.SealChunk(out, payload);          // 2 + 16 + payload + 16 bytes into out
//   chunkReader r(std::move(aead), 0x3FFF, 0x3FFF);
//   auto n = co_await r.Read(conn, buf);           // decrypted bytes, never unauthenticated ones
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "core/common/crypto/cipher.hpp"
#include "core/common/net/conn.hpp"
#include "core/common/pool/pool.hpp"

namespace core::transport::shadowsocks::shadowaead {

namespace net = common::net;
namespace crypto = common::crypto;
using common::task::Task;

inline constexpr size_t kMaxPayload = 0x3FFF;

// Adds one to a little-endian counter.
inline void increment(std::span<uint8_t> nonce) {
  for (auto& b : nonce) {
    if (++b != 0) return;
  }
}

// Reads a stream ahead into one buffer, so that many small chunks cost one read. A pooled
// buffer grows while its reads keep filling it (pool::BulkReadAhead).
class readAhead {
 public:
  explicit readAhead(size_t capacity);
  // Waits until n bytes are buffered (n at most the capacity). ErrEOF when the stream ends
  // with nothing buffered, ErrUnexpectedEOF when it ends part-way; other errors as they come
  // (the buffered bytes stay for the next call).
  Task<Status> Need(net::Conn& c, size_t n);
  // The next n buffered bytes, consumed.
  std::span<uint8_t> Take(size_t n);
  // The next n buffered bytes, left in place.
  std::span<uint8_t> Peek(size_t n) { return buf_.Bytes().subspan(r_, n); }
  size_t Buffered() const { return w_ - r_; }

 private:
  common::pool::Buffer buf_;
  size_t r_ = 0, w_ = 0;
  std::optional<common::pool::BulkReadAhead> bulk_;  // none when the buffer is not pooled
};

class chunkWriter {
 public:
  explicit chunkWriter(crypto::AEADPtr aead) : aead_(std::move(aead)) {}
  // Seals one chunk of payload (1..65535 bytes; empty gives a bare sealed zero length) into
  // out, which holds Overhead() + payload.size() bytes; returns the bytes written.
  size_t SealChunk(uint8_t* out, std::span<const uint8_t> payload);
  // Seals p alone (for a header block): p.size() + 16 bytes.
  void Seal(uint8_t* out, std::span<const uint8_t> p);
  static constexpr size_t Overhead() { return 2 + 2 * crypto::kTagSize; }

 private:
  crypto::AEADPtr aead_;
  std::array<uint8_t, 32> nonce_{};
};

class chunkReader {
 public:
  // Off: every Read delivers from one chunk only (a protocol that sends one message per chunk).
  void SetCoalesce(bool on) { coalesce_ = on; }
  // mask is applied to every length (0x3FFF for 2017, 0xFFFF for 2022).
  chunkReader(crypto::AEADPtr aead, uint16_t mask, size_t capacity);
  // Opens exactly n + 16 bytes (a header block) into out (n bytes).
  Task<Status> OpenBlock(net::Conn& c, std::span<uint8_t> out);
  // Opens a block already received (out.size() + 16 bytes of sealed); false when it does not
  // authenticate (the reader then fails every later read).
  bool OpenBytes(std::span<uint8_t> out, std::span<const uint8_t> sealed);
  // The next chunk's payload length is already known (the 2022 response header carries it).
  void SetNextLength(size_t n) { pending_ = n; }
  // Delivers decrypted bytes: what is left of the last chunk, else the next chunk. A damaged
  // chunk fails this read and every later one; an empty chunk fails this read alone with
  // ErrZeroChunk.
  Task<Result<size_t>> Read(net::Conn& c, std::span<uint8_t> buf);
  // Bytes already decrypted and not yet delivered.
  size_t Leftover() const { return left_.size(); }

 private:
  Task<Status> fail(Error e);
  bool coalesce_ = true;
  // Opens whole chunks already buffered into buf while they fit; the bytes delivered.
  size_t openBuffered(std::span<uint8_t> buf);
  crypto::AEADPtr aead_;
  std::array<uint8_t, 32> nonce_{};
  uint16_t mask_;
  readAhead in_;
  std::optional<size_t> pending_;  // length read, payload not yet
  std::span<uint8_t> left_;        // decrypted in the read-ahead buffer, not yet delivered
  std::optional<Error> broken_;
};

// Sends out[0, used) (a salt or header already placed there) followed by buf in chunks of at
// most 16383 bytes: as many chunks per system call as out and kMaxWriteParts - 1 more pooled
// buffers hold (a relay's bulk read of 512 KiB goes out in one). Returns buf.size().
Task<Result<size_t>> WriteChunks(const net::ConnPtr& c, chunkWriter& w, std::span<const uint8_t> buf,
                                 common::pool::Buffer& out, size_t used);

// "zero chunk": a chunk of length zero where data was expected.
extern const Error ErrZeroChunk;

}  // namespace core::transport::shadowsocks::shadowaead
