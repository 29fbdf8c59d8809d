// The stream under a Vision TLS client. While the TLS layer owns it, each read hands over at
// most the rest of one TLS record, so the layer never takes bytes past the record it is
// decrypting from the socket: whatever the server sends raw after its direct command stays
// here, unread. Direct() then makes reads pass straight through, waiting bytes first.
//
//   auto raw = std::make_shared<vless::RecordConn>(tcp);
//   auto tls = tls::Client(raw, cfg);        // the TLS layer reads record by record
//   ...  raw->Direct();                       // from now on raw reads are the socket's bytes
#pragma once

#include <atomic>

#include "core/common/net/upstream.hpp"
#include "core/common/pool/pool.hpp"

namespace core::transport::vless {

namespace net = common::net;
using common::task::Task;

class RecordConn final : public net::ConnWrapper {
 public:
  explicit RecordConn(net::ConnPtr c);

  // Record-bounded until Direct(), then the socket's bytes (waiting ones first).
  Task<Result<size_t>> Read(std::span<uint8_t> buf) override;
  // Called by the one reading task, between reads.
  void Direct() { direct_ = true; }
  bool ReaderReplaceable() const override { return direct_ && pos_ == end_; }

 private:
  // One read of the socket into the free space after the waiting bytes.
  Task<Status> fill();

  common::pool::Buffer buf_;
  size_t pos_ = 0, end_ = 0;
  size_t recordLeft_ = 0;  // bytes of the current record not handed over yet
  bool direct_ = false;
};
using RecordConnPtr = std::shared_ptr<RecordConn>;

}  // namespace core::transport::vless
