/*
 * Meters socket reads by TLS record: until direct_ is set, Read takes a record's length from its
 * five-byte header and never mixes two records in one call. fill() adds socket bytes to the
 * buffer, where pos_ to end_ is what waits; after the switch the buffer is drained, then bypassed.
 */
#include "core/transport/vless/record.hpp"

#include <cstring>

namespace core::transport::vless {

namespace {
constexpr size_t kBufferSize = 32 * 1024;
constexpr size_t kRecordHeader = 5;
}  // namespace

RecordConn::RecordConn(net::ConnPtr c) : net::ConnWrapper(std::move(c)), buf_(common::pool::Get(kBufferSize)) {}

Task<Status> RecordConn::fill() {
  if (pos_ > 0 && pos_ == end_) pos_ = end_ = 0;
  // Read calls this with fewer than five bytes waiting, so moving them to the front always leaves
  // room to read into.
  if (end_ == buf_.size()) {
    std::memmove(buf_.data(), buf_.data() + pos_, end_ - pos_);
    end_ -= pos_;
    pos_ = 0;
  }
  auto n = co_await conn_->Read(std::span<uint8_t>(buf_.data() + end_, buf_.size() - end_));
  if (!n) co_return Fail(n.error());
  end_ += *n;
  co_return Status{};
}

Task<Result<size_t>> RecordConn::Read(std::span<uint8_t> out) {
  if (out.empty()) co_return size_t{0};
  if (direct_) {
    if (pos_ < end_) {
      size_t n = std::min(out.size(), end_ - pos_);
      std::memcpy(out.data(), buf_.data() + pos_, n);
      pos_ += n;
      co_return n;
    }
    co_return co_await conn_->Read(out);
  }
  if (recordLeft_ == 0) {
    // The next record's header decides how far this layer may hand bytes over.
    while (end_ - pos_ < kRecordHeader) {
      if (auto st = co_await fill(); !st) {
        if (pos_ < end_) break;  // a cut-off header is still the TLS layer's to judge
        co_return Fail(st.error());
      }
    }
    if (end_ - pos_ >= kRecordHeader) {
      // The header is handed over too: 17 03 03 00 20 gives 5 + 32 = 37 bytes.
      recordLeft_ = kRecordHeader + ((size_t{buf_[pos_ + 3]} << 8) | buf_[pos_ + 4]);
    } else {
      recordLeft_ = end_ - pos_;
    }
  }
  if (pos_ == end_) {
    if (auto st = co_await fill(); !st) co_return Fail(st.error());
  }
  size_t n = std::min({out.size(), end_ - pos_, recordLeft_});
  std::memcpy(out.data(), buf_.data() + pos_, n);
  pos_ += n;
  recordLeft_ -= n;
  co_return n;
}

}  // namespace core::transport::vless
