// The VMess body of one direction: chunks (length, sealed payload, padding) under the request's
// security and options, or the raw stream when chunking is off.
//
//   BodyWriter w(params);                       // the request key and IV for client to server
//   size_t n = w.Seal(data, out);               // out: at least w.SealedSize(data.size())
//   BodyReader r(params);
//   auto got = co_await r.Read(conn, buf, false);   // ErrEOF after the end chunk
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>

#include "core/common/crypto/cipher.hpp"
#include "core/common/crypto/shake128.hpp"
#include "core/common/net/conn.hpp"
#include "core/common/pool/pool.hpp"
#include "core/transport/vmess/protocol.hpp"

namespace core::transport::vmess {

namespace net = common::net;
using common::task::Task;

// What a written chunk carries at most: its length value stays within 2^14 as peers expect.
inline constexpr size_t MaxChunkData = 16384 - 16 - 64;
// One datagram is one chunk; the length field is 16 bits.
inline constexpr size_t MaxDatagram = 0xFFFF - 16 - 64;

extern const Error ErrChunk;  // "vmess: damaged body chunk"

struct BodyParams {
  uint8_t Security = SecurityNone;  // 1, 3, 4, 5; 6 is read as the raw stream
  uint8_t Options = 0;
  Key16 Key{};
  Key16 IV{};
  // A CFB stream already running (the legacy response header's), continued by the body of
  // security 1 instead of a fresh one.
  common::crypto::StreamPtr ContinueCFB;
};

// State shared by both directions' codecs: the ciphers and the SHAKE stream.
class BodyCodec {
 protected:
  BodyCodec(BodyParams p, bool encrypt);
  bool chunked() const { return chunked_; }
  size_t overhead() const;
  size_t lengthFieldSize() const { return authLen_ ? 18 : 2; }
  void nonce(uint8_t out[12], uint16_t counter) const;
  // Draws the padding length of the next chunk (0 without global padding).
  size_t nextPadding();
  uint16_t nextMask();

  uint8_t security_;
  bool chunked_, masked_, padded_, authLen_;
  Key16 iv_;
  common::crypto::AEADPtr aead_;     // GCM or ChaCha20-Poly1305
  common::crypto::AEADPtr lenAEAD_;  // authenticated length
  common::crypto::StreamPtr cfb_;    // security 1
  std::optional<common::crypto::Shake128> shake_;
  uint16_t counter_ = 0;
};

class BodyWriter : BodyCodec {
 public:
  explicit BodyWriter(BodyParams p) : BodyCodec(std::move(p), true) {}
  // The most bytes Seal writes for n bytes of data (chunks of at most MaxChunkData).
  size_t SealedSize(size_t n) const;
  // Seals data into out, as many chunks as it takes; returns the bytes written.
  size_t Seal(std::span<const uint8_t> data, std::span<uint8_t> out);
  // One chunk for one datagram (at most MaxDatagram bytes, else ErrDatagramTooLarge).
  Result<size_t> SealDatagram(std::span<const uint8_t> data, std::span<uint8_t> out);
  // The end-of-stream chunk; 0 bytes when the body is raw (nothing marks its end).
  size_t SealEnd(std::span<uint8_t> out);
  bool Chunked() const { return chunked(); }

 private:
  size_t sealChunk(std::span<const uint8_t> data, uint8_t* out);
};

class BodyReader : BodyCodec {
 public:
  explicit BodyReader(BodyParams p) : BodyCodec(std::move(p), false) {}
  // Payload bytes into out. A stream read takes what is there, across chunk boundaries; a
  // datagram read returns one chunk (one larger than out is dropped whole and the next read). ErrEOF after the end
  // chunk or at a clean end of the stream between chunks; ErrChunk for a chunk that fails to open.
  Task<Result<size_t>> Read(net::Conn& c, std::span<uint8_t> out, bool datagram);

 private:
  static constexpr size_t kPooled = common::pool::kMaxSize;
  // Makes n bytes available at r_, reading the stream.
  Task<Status> ensure(net::Conn& c, size_t n);
  // The next chunk, opened into direct when its payload fits there (the bytes delivered), else
  // where it lies (0, the payload then at [pr_, pe_)).
  Task<Result<size_t>> nextChunk(net::Conn& c, std::span<uint8_t> direct);
  // The two halves of a chunk on bytes already buffered: decoding its length (drawing its
  // padding and mask once) and opening its payload, as nextChunk does.
  Status decodeLength();
  Result<size_t> openChunk(std::span<uint8_t> direct);

  common::pool::Buffer buf_;
  size_t r_ = 0, w_ = 0;
  size_t pr_ = 0, pe_ = 0;  // the open chunk's payload not yet handed out: [pr_, pe_)
  // A length already decoded (its mask drawn) whose chunk has not fully arrived.
  struct Pending {
    size_t value, pad;
  };
  std::optional<Pending> pending_;
  bool eof_ = false;
  // Grows the buffer while reads keep filling it.
  common::pool::BulkReadAhead bulk_{kPooled};
};

}  // namespace core::transport::vmess
