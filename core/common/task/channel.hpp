// A typed channel between tasks, bounded by its capacity (0: every send waits for a receiver).
//
//   Channel<ConnCtx> q(200);
//   co_await q.Send(std::move(c));           // waits while full
//   if (!q.TrySend(pkt)) drop(pkt);          // never waits
//   auto item = co_await q.Receive();        // ErrClosed once the channel is closed
//
// Close follows Asio's channel: it does not drain. Items still buffered are dropped, and every
// Receive, pending or later, fails with ErrClosed; pending and later sends fail with ErrClosed
// too. A consumer that must see every item has the producer send an end marker instead of
// closing. A channel with one consumer that only starts work per item can have the items handed
// to it directly (ServeDirectly). T must be default-constructible (Asio hands a value to a
// failed receive) and movable.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/common/errors/errors.hpp"
#include "core/common/task/runtime.hpp"

namespace core::common::task {

template <class T>
class Channel {
 public:
  explicit Channel(size_t capacity, Executor ex = DefaultExecutor()) : ch_(ex, capacity) {}

  // Waits while the channel is full; fails with ErrClosed once closed (also when the close
  // happens while waiting) and with ErrCanceled when the wait is cancelled.
  Task<Status> Send(T v) {
    if (auto* serve = serve_.load(std::memory_order_acquire)) {
      if (closed_.load(std::memory_order_acquire)) co_return Fail(errors::ErrClosed);
      (*serve)(std::move(v));
      co_return Status{};
    }
    // A task whose bounded operation was cancelled starts no new wait.
    auto cs = co_await asio::this_coro::cancellation_state;
    if (cs.cancelled() != asio::cancellation_type::none) co_return Fail(errors::ErrCanceled);
    // Sends start under sendMu_ so that none can slip in between the cancel and the close of
    // Close() (Asio's close leaves a waiting send waiting).
    auto token = asio::as_tuple(asio::use_awaitable);
    auto [ec] = co_await asio::async_initiate<decltype(token), void(boost::system::error_code)>(
        [this](auto handler, T value) {
          std::lock_guard l(sendMu_);
          ch_.async_send(boost::system::error_code{}, std::move(value), std::move(handler));
        },
        token, std::move(v));
    if (ec) co_return Fail(mapError(ec));
    co_return Status{};
  }
  // Sends without waiting; false when full or closed.
  bool TrySend(T v) {
    if (auto* serve = serve_.load(std::memory_order_acquire)) {
      if (closed_.load(std::memory_order_acquire)) return false;
      (*serve)(std::move(v));
      return true;
    }
    return ch_.try_send(boost::system::error_code{}, std::move(v));
  }
  // From now on every item sent is handed to serve at once, on the sender's thread, instead of
  // waiting in the channel for a receiver: for the one consumer that only starts work per item,
  // so that an item costs no trip to another thread. Call it once, before the first send.
  void ServeDirectly(std::function<void(T)> serve) {
    auto owned = std::make_unique<std::function<void(T)>>(std::move(serve));
    auto* fn = owned.get();
    serveOwned_ = std::move(owned);
    serve_.store(fn, std::memory_order_release);
    // What was sent before waits in the channel: it goes first.
    while (ch_.try_receive([fn](boost::system::error_code ec, T v) {
      if (!ec) (*fn)(std::move(v));
    })) {
    }
  }
  // Waits for an item; fails with ErrClosed once closed and ErrCanceled when cancelled.
  Task<Result<T>> Receive() {
    auto cs = co_await asio::this_coro::cancellation_state;
    if (cs.cancelled() != asio::cancellation_type::none) co_return Fail(errors::ErrCanceled);
    auto [ec, v] = co_await ch_.async_receive(asio::as_tuple(asio::use_awaitable));
    if (ec) co_return Fail(mapError(ec));
    co_return std::move(v);
  }
  // Closes the channel (see above). Any thread; idempotent.
  void Close() {
    std::lock_guard l(sendMu_);
    closed_.store(true, std::memory_order_release);
    ch_.cancel();  // completes waiting sends and receives; they report ErrClosed below
    ch_.close();
  }
  bool IsOpen() const { return ch_.is_open(); }

 private:
  errors::Error mapError(const boost::system::error_code& ec) const {
    if (closed_.load(std::memory_order_acquire)) return errors::ErrClosed;
    return errors::FromErrorCode(ec);
  }

  std::mutex sendMu_;
  std::atomic<bool> closed_{false};
  std::atomic<std::function<void(T)>*> serve_{nullptr};
  std::unique_ptr<std::function<void(T)>> serveOwned_;
  asio::experimental::concurrent_channel<void(boost::system::error_code, T)> ch_;
};

}  // namespace core::common::task
