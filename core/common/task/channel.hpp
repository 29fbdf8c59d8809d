// A typed channel between tasks, bounded by its capacity (0: every send waits for a receiver).
//
//   Channel<ConnCtx> q(200);
//   co_await q.Send(std::move(c));           // waits while full
//   if (!q.TrySend(pkt)) drop(pkt);          // never waits
//   auto item = co_await q.Receive();        // ErrClosed after Close() once drained
#pragma once

#include <boost/asio/experimental/concurrent_channel.hpp>

#include "core/common/errors/errors.hpp"
#include "core/common/task/runtime.hpp"

namespace core::common::task {

template <class T>
class Channel {
 public:
  explicit Channel(size_t capacity, Executor ex = DefaultExecutor()) : ch_(ex, capacity) {}

  // Waits while the channel is full; fails with ErrClosed once closed.
  Task<Status> Send(T v) {
    boost::system::error_code ec;
    co_await ch_.async_send(boost::system::error_code{}, std::move(v),
                            asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return Fail(errors::FromErrorCode(ec));
    co_return Status{};
  }
  // Sends without waiting; false when full or closed.
  bool TrySend(T v) { return ch_.try_send(boost::system::error_code{}, std::move(v)); }
  // Waits for an item; fails with ErrClosed once closed and empty.
  Task<Result<T>> Receive() {
    boost::system::error_code ec;
    T v = co_await ch_.async_receive(asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return Fail(errors::FromErrorCode(ec));
    co_return std::move(v);
  }
  // Closes the channel: pending and later sends fail; receivers drain what is buffered.
  void Close() { ch_.close(); }
  bool IsOpen() const { return ch_.is_open(); }

 private:
  asio::experimental::concurrent_channel<void(boost::system::error_code, T)> ch_;
};

}  // namespace core::common::task
