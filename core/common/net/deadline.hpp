// Deadlines for one direction (read or write) of a socket-backed connection; shared by TcpConn
// and UdpConn, internal to this folder.
//
// The owner keeps one mutex for its socket and both directions and makes every socket call
// under it, so a connection may be used from any thread and closed from any other. Each
// operation is bound to its direction's own cancellation signal; the deadline timer, a deadline
// changed while the operation is pending, and the caller's per-operation cancellation all emit
// on that signal, always under the mutex. A socket read cancelled before data arrived has
// consumed nothing, so the bytes that arrive later go to the next read.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <tuple>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/common/net/conn.hpp"

namespace core::common::net {

namespace asio = boost::asio;

class SocketDirection {
 public:
  SocketDirection(std::mutex& mu, task::Executor timerExecutor) : mu_(&mu), ex_(std::move(timerExecutor)) {}

  // All members below: with the owner's mutex held.

  // True when a deadline is set and has passed.
  bool Expired() const { return deadline_ != Deadline{} && deadline_ <= std::chrono::steady_clock::now(); }

  // Stores t; a pending operation sees it at once (a past t ends it, the zero time disarms).
  void SetDeadline(Deadline t, const std::weak_ptr<void>& owner) {
    deadline_ = t;
    if (!pending_) return;
    if (t == Deadline{}) {
      disarm();
    } else if (t <= std::chrono::steady_clock::now()) {
      disarm();
      expire();
    } else {
      arm(owner);
    }
  }

  // Starts one socket operation: start(handler) receives the handler bound to this direction.
  template <class Handler, class Start>
  void Begin(Handler handler, Start& start, const std::weak_ptr<void>& owner) {
    pending_ = true;
    timedOut_ = false;
    if (deadline_ != Deadline{}) arm(owner);
    auto outer = asio::get_associated_cancellation_slot(handler);
    if (outer.is_connected()) {
      // The caller's task stays alive (and holds the owner) until the operation completes.
      outer.assign([this](asio::cancellation_type type) {
        std::lock_guard l(*mu_);
        if (pending_) sig_.emit(type);
      });
    }
    start(asio::bind_cancellation_slot(sig_.slot(), std::move(handler)));
  }

  // After the operation completed: true when the deadline cut it short.
  bool End() {
    pending_ = false;
    disarm();
    sig_.slot().clear();
    return timedOut_;
  }

 private:
  void expire() {
    timedOut_ = true;
    sig_.emit(asio::cancellation_type::terminal);
  }
  void arm(const std::weak_ptr<void>& owner) {
    if (!timer_) timer_.emplace(ex_);
    timer_->expires_at(deadline_);  // cancels an earlier wait, whose handler sees a stale generation
    uint64_t gen = ++gen_;
    armed_ = true;
    timer_->async_wait([this, owner, gen](boost::system::error_code ec) {
      if (ec) return;
      auto keep = owner.lock();
      if (!keep) return;
      std::lock_guard l(*mu_);
      if (!pending_ || gen != gen_) return;
      armed_ = false;
      expire();
    });
  }
  void disarm() {
    if (!armed_) return;
    armed_ = false;
    ++gen_;
    timer_->cancel();
  }

  std::mutex* mu_;
  task::Executor ex_;
  Deadline deadline_{};
  bool pending_ = false;
  bool timedOut_ = false;
  bool armed_ = false;
  uint64_t gen_ = 0;
  asio::cancellation_signal sig_;
  std::optional<asio::steady_timer> timer_;
};

// The lock, the closed flag and both directions of one socket-backed connection.
struct SocketGuards {
  explicit SocketGuards(const task::Executor& timerExecutor) : read(mu, timerExecutor), write(mu, timerExecutor) {}

  // Sets the deadline of the chosen directions; ErrClosed once closed.
  Status SetDeadlines(Deadline t, bool reads, bool writes, const std::weak_ptr<void>& owner) {
    std::lock_guard l(mu);
    if (closed) return Fail(errors::ErrClosed);
    if (reads) read.SetDeadline(t, owner);
    if (writes) write.SetDeadline(t, owner);
    return {};
  }
  // Closes socket once; its pending operations complete and report ErrClosed.
  template <class Socket>
  Status Close(Socket& socket) {
    std::lock_guard l(mu);
    if (closed) return {};
    closed = true;
    boost::system::error_code ec;
    socket.close(ec);
    return {};
  }
  bool IsClosed() const {
    std::lock_guard l(mu);
    return closed;
  }

  mutable std::mutex mu;  // guards the socket, closed and both directions
  bool closed = false;
  SocketDirection read;
  SocketDirection write;
};

// What one guarded socket operation ended with.
struct SocketOutcome {
  boost::system::error_code ec;
  size_t n = 0;
  bool timedOut = false;  // the deadline ended it (or had passed before it began)
  bool closed = false;    // the owner was closed before or during it
  bool canceled = false;  // the caller's task was cancelled
};

// Runs one socket operation of signature void(error_code, size_t) under the deadline of d,
// one of g's directions. start(handler) makes the socket call; it runs with g.mu held.
template <class Start>
Task<SocketOutcome> RunGuarded(SocketGuards& g, SocketDirection& d, std::weak_ptr<void> owner, Start start) {
  std::mutex& mu = g.mu;
  const bool& closed = g.closed;
  {
    std::lock_guard l(mu);
    if (closed) co_return SocketOutcome{asio::error::bad_descriptor, 0, false, true};
    if (d.Expired()) co_return SocketOutcome{asio::error::timed_out, 0, true};
  }
  auto cs = co_await asio::this_coro::cancellation_state;
  if (cs.cancelled() != asio::cancellation_type::none) {
    co_return SocketOutcome{asio::error::operation_aborted, 0, false, false, true};
  }
  auto token = asio::as_tuple(asio::use_awaitable);
  auto [ec, n] = co_await asio::async_initiate<decltype(token), void(boost::system::error_code, size_t)>(
      [&](auto handler) {
        std::lock_guard l(mu);
        d.Begin(std::move(handler), start, owner);
      },
      token);
  SocketOutcome out{ec, n};
  std::lock_guard l(mu);
  out.timedOut = d.End() && ec;
  out.closed = closed && ec;
  out.canceled = ec == asio::error::operation_aborted && !out.timedOut && !out.closed;
  co_return out;
}

// The kit's error for a failed socket outcome. Sentinels stay bare; other errors read like
// "read tcp 127.0.0.1:5->127.0.0.1:80: connection reset by peer".
Error SocketError(const SocketOutcome& o, std::string_view op, const Addr& local, const std::optional<Addr>& remote);

}  // namespace core::common::net
