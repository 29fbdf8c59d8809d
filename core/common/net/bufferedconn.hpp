// A connection whose first bytes can be looked at before they are consumed. Every accepted
// TCP connection is one.
//
//   auto bc = NewBufferedConn(conn);            // the same object when conn already is one
//   auto head = co_await bc->Peek(3);           // bc->Read returns these 3 bytes first
#pragma once

#include <memory>

#include "core/common/net/bufio.hpp"
#include "core/common/net/upstream.hpp"
#include "core/common/pool/pool.hpp"

namespace core::common::net {

// Reads go through a 4096-byte reader; writes, closing, addresses and deadlines go straight to
// the wrapped connection. One task reads at a time; writes may come from another.
class BufferedConn final : public ConnWrapper {
 public:
  explicit BufferedConn(ConnPtr c) : ConnWrapper(std::move(c)), r_(*conn_) {}
  ConnRoles Roles() noexcept override { return RolesOf(this); }

  BufferedReader& Reader() { return r_; }
  // Marks the connection peeked, then the next n bytes without consuming them (see
  // BufferedReader::Peek for the short cases).
  Task<PeekResult> Peek(size_t n) {
    peeked_ = true;
    return r_.Peek(n);
  }
  // Whether Peek was called: later readers know the first bytes have been inspected.
  bool Peeked() const { return peeked_; }
  void ResetPeeked() { peeked_ = false; }
  Task<Result<size_t>> Discard(size_t n) { return r_.Discard(n); }
  Task<Result<uint8_t>> ReadByte() { return r_.ReadByte(); }
  Status UnreadByte() { return r_.UnreadByte(); }
  size_t Buffered() const { return r_.Buffered(); }
  // Fills buf once: from the waiting bytes when there are any, else with one read of the
  // wrapped connection; buf's length becomes the number of bytes read.
  Task<Status> ReadBuffer(pool::Buffer& buf);
  // Writes all of buf to the wrapped connection and gives buf back to its pool.
  Task<Result<size_t>> WriteBuffer(pool::Buffer buf);

  Task<Result<size_t>> Read(std::span<uint8_t> buf) override { return r_.Read(buf); }
  // Writes, closing, addresses and deadlines are the wrapped connection's; Upstream returns it.

  // Nothing waits in the buffer: reading the wrapped connection directly loses nothing.
  bool ReaderReplaceable() const override { return r_.Buffered() == 0; }
  bool WriterReplaceable() const override { return true; }

 private:
  BufferedReader r_;
  bool peeked_ = false;
};
using BufferedConnPtr = std::shared_ptr<BufferedConn>;

// c itself when it already is a BufferedConn (so nothing it buffered is lost), else a new one.
BufferedConnPtr NewBufferedConn(ConnPtr c);

}  // namespace core::common::net
