/*
 * Forwards each write and reports the outcome of the first one.
 */
#include "core/adapter/outbound/callback.hpp"

namespace core::adapter::outbound {

Task<Result<size_t>> FirstWriteCallBackConn::Write(std::span<const uint8_t> buf) {
  auto n = co_await conn_->Write(buf);
  if (!written_) {
    // Set before the callback runs, so a write started from it cannot report again.
    written_ = true;
    if (callback_) callback_(n ? std::nullopt : std::optional<Error>(n.error()));
  }
  co_return n;
}

}  // namespace core::adapter::outbound
