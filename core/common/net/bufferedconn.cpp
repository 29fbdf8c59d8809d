/*
 * Moves data between pooled buffers and a connection, and makes sure a connection is wrapped once.
 */
#include "core/common/net/bufferedconn.hpp"

namespace core::common::net {

Task<Status> BufferedConn::ReadBuffer(pool::Buffer& buf) {
  auto n = co_await r_.ReadBuffer(buf.Bytes());
  if (!n) co_return Fail(n.error());
  buf.Resize(*n);
  co_return Status{};
}

Task<Result<size_t>> BufferedConn::WriteBuffer(pool::Buffer buf) { co_return co_await conn_->Write(buf.Bytes()); }

BufferedConnPtr NewBufferedConn(ConnPtr c) {
  // The aliasing pointer shares c's reference count, so it keeps the same object alive.
  if (auto* same = c ? c->Roles().buffered : nullptr) return BufferedConnPtr(std::move(c), same);
  return std::make_shared<BufferedConn>(std::move(c));
}

}  // namespace core::common::net
