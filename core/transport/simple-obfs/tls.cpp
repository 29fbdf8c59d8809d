/*
 * Frames outgoing data as TLS-looking records and turns incoming records back into a plain byte
 * stream. Write cuts the data into pieces for write, which builds the ClientHello for the first
 * one. Read is a state machine over one record at a time: inHead_, skip_ and lenHave_ track the
 * head while readHead consumes it, then remain_ counts the payload, which goes straight into the
 * caller's buffer. Sending and receiving share only the connection.
 */
#include "core/transport/simple-obfs/tls.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <cstring>

#include "core/common/pool/pool.hpp"
#include "core/transport/vmess/random.hpp"

namespace core::transport::simple_obfs {

namespace {

// The size of this table is part of the fixed numbers 217, 212 and 208 in makeClientHelloMsg; a
// longer or shorter table needs those changed too.
constexpr std::array<uint8_t, 56> kCipherSuites = {
    0xC0, 0x2C, 0xC0, 0x30, 0x00, 0x9F, 0xCC, 0xA9, 0xCC, 0xA8, 0xCC, 0xAA, 0xC0, 0x2B, 0xC0, 0x2F, 0x00, 0x9E, 0xC0,
    0x24, 0xC0, 0x28, 0x00, 0x6B, 0xC0, 0x23, 0xC0, 0x27, 0x00, 0x67, 0xC0, 0x0A, 0xC0, 0x14, 0x00, 0x39, 0xC0, 0x09,
    0xC0, 0x13, 0x00, 0x33, 0x00, 0x9D, 0x00, 0x9C, 0x00, 0x3D, 0x00, 0x3C, 0x00, 0x35, 0x00, 0x2F, 0x00, 0xFF};

// Point formats, groups, signature schemes, encrypt-then-MAC and extended master secret.
constexpr std::array<uint8_t, 8 + 14 + 36 + 4 + 4> kTrailingExtensions = {
    0x00, 0x0B, 0x00, 0x04, 0x03, 0x01, 0x00, 0x02, 0x00, 0x0A, 0x00, 0x0A, 0x00, 0x08, 0x00, 0x1D, 0x00,
    0x17, 0x00, 0x19, 0x00, 0x18, 0x00, 0x0D, 0x00, 0x20, 0x00, 0x1E, 0x06, 0x01, 0x06, 0x02, 0x06, 0x03,
    0x05, 0x01, 0x05, 0x02, 0x05, 0x03, 0x04, 0x01, 0x04, 0x02, 0x04, 0x03, 0x03, 0x01, 0x03, 0x02, 0x03,
    0x03, 0x02, 0x01, 0x02, 0x02, 0x02, 0x03, 0x00, 0x16, 0x00, 0x00, 0x00, 0x17, 0x00, 0x00};

// Big-endian, as TLS lengths are: 16384 becomes 0x40 0x00. Values above 65535 would lose their
// high bits.
void put16(std::vector<uint8_t>& out, size_t v) {
  out.push_back(static_cast<uint8_t>(v >> 8));
  out.push_back(static_cast<uint8_t>(v));
}

// Each draw gives up to eight bytes, so 28 bytes take four draws and use half of the last.
void putRandom(std::vector<uint8_t>& out, size_t n) {
  while (n > 0) {
    uint64_t r = vmess::Rand64();
    for (int i = 0; i < 8 && n > 0; ++i, --n, r >>= 8) out.push_back(static_cast<uint8_t>(r));
  }
}

}  // namespace

std::vector<uint8_t> makeClientHelloMsg(std::span<const uint8_t> data, const std::string& server, uint32_t unixTime) {
  // A host name never exceeds 255 bytes; the cap keeps every length field in range.
  const size_t s = std::min<size_t>(server.size(), 255);
  const size_t d = std::min(data.size(), kTLSChunk);
  std::vector<uint8_t> out;
  out.reserve(217 + d + s);
  out.insert(out.end(), {0x16, 0x03, 0x01});
  // Each length counts what follows it: 212 leaves out the 5-byte record header, 208 also the
  // 4-byte handshake header. With 11 data bytes and an 8-byte name the record has 236 bytes and
  // the lengths are 231 and 227.
  put16(out, 212 + d + s);
  out.insert(out.end(), {0x01, 0x00});
  put16(out, 208 + d + s);
  out.insert(out.end(), {0x03, 0x03});
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<uint8_t>(unixTime >> shift));
  putRandom(out, 28);
  out.push_back(0x20);
  putRandom(out, 32);
  put16(out, kCipherSuites.size());
  out.insert(out.end(), kCipherSuites.begin(), kCipherSuites.end());
  out.insert(out.end(), {0x01, 0x00});
  put16(out, 79 + d + s);
  // The ticket is the first extension, which puts the data at the fixed offset 142.
  out.insert(out.end(), {0x00, 0x23});
  put16(out, d);
  out.insert(out.end(), data.begin(), data.begin() + d);
  out.insert(out.end(), {0x00, 0x00});
  // Three nested lengths: an 8-byte name gives 13 for the extension, 11 for the name list and 8
  // for the name.
  put16(out, s + 5);
  put16(out, s + 3);
  out.push_back(0x00);
  put16(out, s);
  out.insert(out.end(), server.begin(), server.begin() + s);
  out.insert(out.end(), kTrailingExtensions.begin(), kTrailingExtensions.end());
  return out;
}

Task<Result<size_t>> TLSObfs::Write(std::span<const uint8_t> data) {
  for (size_t off = 0; off < data.size(); off += kTLSChunk) {
    const auto piece = data.subspan(off, std::min(kTLSChunk, data.size() - off));
    // Pieces go out in order, and the first failure ends the call without telling how many were
    // sent. 40000 bytes make pieces of 16384, 16384 and 7232.
    auto w = co_await write(piece);
    if (!w) co_return Fail(w.error());
  }
  co_return data.size();
}

Task<Result<size_t>> TLSObfs::write(std::span<const uint8_t> piece) {
  if (firstRequest_) {
    const auto now = std::chrono::system_clock::now().time_since_epoch();
    const auto hello = makeClientHelloMsg(
        piece, server_, static_cast<uint32_t>(std::chrono::duration_cast<std::chrono::seconds>(now).count()));
    // Cleared before the send waits, so a failed send does not lead to a second ClientHello.
    firstRequest_ = false;
    auto w = co_await conn_->Write(hello);
    if (!w) co_return Fail(w.error());
    co_return piece.size();
  }
  auto rec = common::pool::Get(static_cast<int64_t>(5 + piece.size()));
  rec[0] = 0x17;
  rec[1] = 0x03;
  rec[2] = 0x03;
  rec[3] = static_cast<uint8_t>(piece.size() >> 8);
  rec[4] = static_cast<uint8_t>(piece.size());
  std::memcpy(rec.data() + 5, piece.data(), piece.size());
  auto w = co_await conn_->Write(rec.Bytes());
  if (!w) co_return Fail(w.error());
  co_return piece.size();
}

// Every step keeps its progress in the members before it waits, so a read that a deadline
// or a cancellation ends goes on where it stopped: nothing is skipped twice or read as a length.
Task<Result<size_t>> TLSObfs::Read(std::span<uint8_t> dst) {
  if (dst.empty()) co_return 0;
  for (;;) {
    if (remain_ > 0) {
      // The read is capped at remain_ so that it cannot run into the next record's head. A 10-byte
      // record and a 4-byte dst leave at most 6 bytes for later calls.
      auto r = co_await conn_->Read(dst.first(std::min(dst.size(), remain_)));
      if (!r) co_return Fail(r.error());
      remain_ -= *r;
      co_return *r;
    }
    if (!inHead_) {
      // Set up once per head; while inHead_ stays true, a repeated call keeps these counters.
      // Later heads skip just the type and version, 3 bytes.
      skip_ = firstResponse_ ? kServerHelloSkip : 3;
      firstResponse_ = false;
      lenHave_ = 0;
      headBegun_ = false;
      inHead_ = true;
    }
    if (auto st = co_await readHead(); !st) co_return Fail(st.error());
    // An empty record carries nothing to hand out; a stream read returns at least one byte.
  }
}

// The stream may end between two records; inside a record's head that is a cut-off stream.
Error TLSObfs::endOfHead(const Error& e) const {
  if (e == common::errors::ErrEOF && headBegun_) return common::errors::ErrUnexpectedEOF;
  return e;
}

Task<Status> TLSObfs::readHead() {
  while (skip_ > 0) {
    std::array<uint8_t, kServerHelloSkip> scratch;
    auto r = co_await conn_->Read(std::span(scratch).first(skip_));
    if (!r) co_return Fail(endOfHead(r.error()));
    skip_ -= *r;
    headBegun_ = true;
  }
  while (lenHave_ < 2) {
    auto r = co_await conn_->Read(std::span(len_).subspan(lenHave_));
    if (!r) co_return Fail(endOfHead(r.error()));
    lenHave_ += *r;
    headBegun_ = true;
  }
  inHead_ = false;
  // The bytes 0x00 0x0A give 10. Zero sends Read's loop on to the next head.
  remain_ = size_t{len_[0]} << 8 | len_[1];
  co_return Status{};
}

}  // namespace core::transport::simple_obfs
