// The byte codec of QUIC: variable-length integers, and a bounded reader and writer over a
// buffer the caller owns (no allocation). A reader that runs out fails once and stays failed;
// callers check Ok() after a group of reads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>

namespace core::transport::quic::wire {

constexpr uint64_t kMaxVarint = (uint64_t{1} << 62) - 1;

constexpr size_t VarintLen(uint64_t v) {
  if (v < 64) return 1;
  if (v < 16384) return 2;
  if (v < (uint64_t{1} << 30)) return 4;
  return 8;
}

class Reader {
 public:
  explicit Reader(std::span<const uint8_t> b) : b_(b) {}
  bool Ok() const { return ok_; }
  size_t Left() const { return b_.size() - pos_; }
  size_t Pos() const { return pos_; }
  bool Empty() const { return pos_ >= b_.size(); }

  uint8_t U8() {
    if (!need(1)) return 0;
    return b_[pos_++];
  }
  uint64_t Uint(size_t n) {
    if (!need(n)) return 0;
    uint64_t v = 0;
    for (size_t i = 0; i < n; ++i) v = (v << 8) | b_[pos_++];
    return v;
  }
  uint64_t Varint() {
    if (!need(1)) return 0;
    const size_t n = size_t{1} << (b_[pos_] >> 6);
    if (!need(n)) return 0;
    uint64_t v = b_[pos_++] & 0x3f;
    for (size_t i = 1; i < n; ++i) v = (v << 8) | b_[pos_++];
    return v;
  }
  std::span<const uint8_t> Bytes(uint64_t n) {
    if (n > Left()) {
      ok_ = false;
      pos_ = b_.size();
      return {};
    }
    auto out = b_.subspan(pos_, static_cast<size_t>(n));
    pos_ += static_cast<size_t>(n);
    return out;
  }
  std::span<const uint8_t> Rest() { return Bytes(Left()); }

 private:
  bool need(size_t n) {
    if (ok_ && Left() >= n) return true;
    ok_ = false;
    pos_ = b_.size();
    return false;
  }
  std::span<const uint8_t> b_;
  size_t pos_ = 0;
  bool ok_ = true;
};

class Writer {
 public:
  explicit Writer(std::span<uint8_t> b) : b_(b) {}
  bool Ok() const { return ok_; }
  size_t Len() const { return pos_; }
  size_t Left() const { return b_.size() - pos_; }
  uint8_t* At(size_t pos) { return b_.data() + pos; }

  void U8(uint8_t v) {
    if (need(1)) b_[pos_++] = v;
  }
  void Uint(uint64_t v, size_t n) {
    if (!need(n)) return;
    for (size_t i = 0; i < n; ++i) b_[pos_++] = static_cast<uint8_t>(v >> (8 * (n - 1 - i)));
  }
  void Varint(uint64_t v) { VarintN(v, VarintLen(v)); }
  // v in exactly n bytes (n of 1, 2, 4, 8, large enough for v).
  void VarintN(uint64_t v, size_t n) {
    if (!need(n)) return;
    const uint8_t prefix = n == 1 ? 0x00 : n == 2 ? 0x40 : n == 4 ? 0x80 : 0xc0;
    for (size_t i = 0; i < n; ++i) b_[pos_ + i] = static_cast<uint8_t>(v >> (8 * (n - 1 - i)));
    b_[pos_] |= prefix;
    pos_ += n;
  }
  void Bytes(std::span<const uint8_t> d) {
    if (!need(d.size())) return;
    if (!d.empty()) std::memcpy(b_.data() + pos_, d.data(), d.size());
    pos_ += d.size();
  }
  // n bytes to fill in place (empty when they do not fit).
  std::span<uint8_t> Take(size_t n) {
    if (!need(n)) return {};
    auto out = b_.subspan(pos_, n);
    pos_ += n;
    return out;
  }
  void Zeros(size_t n) {
    if (!need(n)) return;
    std::memset(b_.data() + pos_, 0, n);
    pos_ += n;
  }

 private:
  bool need(size_t n) {
    if (ok_ && Left() >= n) return true;
    ok_ = false;
    return false;
  }
  std::span<uint8_t> b_;
  size_t pos_ = 0;
  bool ok_ = true;
};

}  // namespace core::transport::quic::wire
