// Deadlines for one direction (read or write) of a socket-backed connection, and the way its
// operations run; shared by TcpConn and UdpConn, internal to this folder.
//
// The socket is in non-blocking mode. An operation first makes its socket call at once and is
// done when the call moved something; only when it would block does it wait for the socket to
// be ready and try again (RunSocketOp). A busy stream thus reads and writes without a trip
// through the reactor and the thread pool.
//
// The owner keeps one mutex for its socket and both directions and makes every socket call
// under it, so a connection may be used from any thread and closed from any other: a close
// never meets a socket call in flight, and a closed socket is never asked again. Each wait is
// bound to its direction's own cancellation signal; the deadline timer, a deadline changed
// while the wait is pending, and the caller's per-operation cancellation all emit on that
// signal, always under the mutex. Since only readiness is awaited, a cancelled wait has
// consumed nothing, and the bytes that arrive later go to the next read.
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
#include <boost/asio/defer.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/socket_base.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/common/net/conn.hpp"

namespace core::common::net {

namespace asio = boost::asio;

// How many operations in a row a direction may complete without waiting before it yields.
inline constexpr int kImmediateBudget = 128;

class SocketDirection {
 public:
  SocketDirection(std::mutex& mu, task::Executor timerExecutor) : mu_(&mu), ex_(std::move(timerExecutor)) {}

  // Counts an operation about to be tried at once: true on every kImmediateBudget-th in a
  // row, when the operation should first let other handlers run. Only the direction's one
  // operation in flight touches the count, so it needs no lock.
  bool SpendBudget() {
    if (++streak_ < kImmediateBudget) return false;
    streak_ = 0;
    return true;
  }
  // The operation had to wait (and so let others run).
  void ResetBudget() { streak_ = 0; }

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

  // Starts one wait: start(handler) receives the handler bound to this direction.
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

  // After the wait completed: true when the deadline cut it short.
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
  int streak_ = 0;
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
    return closeOnce(socket, false);
  }
  // The same, dropping what the socket still has to send: the peer gets a reset at once
  // instead of the rest of the queue and an orderly end.
  template <class Socket>
  Status Abort(Socket& socket) {
    return closeOnce(socket, true);
  }
  bool IsClosed() const {
    std::lock_guard l(mu);
    return closed;
  }

  template <class Socket>
  Status closeOnce(Socket& socket, bool reset) {
    std::lock_guard l(mu);
    if (closed) return {};
    closed = true;
    boost::system::error_code ec;
    if (reset) socket.set_option(asio::socket_base::linger(true, 0), ec);
    socket.close(ec);
    return {};
  }

  mutable std::mutex mu;  // guards the socket, closed and both directions
  bool closed = false;
  SocketDirection read;
  SocketDirection write;
};

// What one socket operation ended with.
struct SocketOutcome {
  boost::system::error_code ec;
  size_t n = 0;
  bool timedOut = false;  // the deadline ended it (or had passed before it began)
  bool closed = false;    // the owner was closed before or during it
  bool canceled = false;  // the caller's task was cancelled
  // The connection, held when the operation waited: its caller then runs on in a resumption
  // that the connection must outlive.
  std::shared_ptr<void> keep;
};

// Why an operation must not touch the socket now: g is closed, d's deadline has passed or the
// caller's task is cancelled. With g.mu held.
inline std::optional<SocketOutcome> Refusal(const SocketGuards& g, const SocketDirection& d,
                                            const asio::cancellation_state& cs) {
  if (g.closed) return SocketOutcome{asio::error::bad_descriptor, 0, false, true};
  if (d.Expired()) return SocketOutcome{asio::error::timed_out, 0, true};
  if (cs.cancelled() != asio::cancellation_type::none) {
    return SocketOutcome{asio::error::operation_aborted, 0, false, false, true};
  }
  return std::nullopt;
}

// One attempt of a non-blocking socket call, made at once unless refused: attempt(ec) runs
// under g.mu and returns what it moved. Nothing when the call would block.
template <class Attempt>
std::optional<SocketOutcome> TryNow(SocketGuards& g, const SocketDirection& d, const asio::cancellation_state& cs,
                                    Attempt& attempt) {
  std::lock_guard l(g.mu);
  if (auto no = Refusal(g, d, cs)) return no;
  boost::system::error_code ec;
  size_t n = attempt(ec);
  if (ec == asio::error::would_block || ec == asio::error::try_again || ec == asio::error::interrupted) {
    return std::nullopt;
  }
  return SocketOutcome{ec, n};
}

// Runs one socket operation. attempt(ec) is its non-blocking socket call and w the readiness
// the call needs. The call is made at once, and when it moved something that is the outcome;
// only when it would block does the operation wait until s is ready for w (under d's deadline,
// g's close and the caller's cancellation) and try again, as often as it would block. Only
// readiness is awaited, never the transfer itself: a wait ended by a deadline or a cancel has
// taken nothing from the socket, so the bytes that arrive later go to the next operation.
// waitFirst skips the first attempt (after a partial write the send buffer is known to be
// full). owner, the connection, is kept alive while the operation waits, and by the outcome.
template <class Owner, class Socket, class Attempt>
Task<SocketOutcome> RunSocketOp(Owner& owner, SocketGuards& g, SocketDirection& d, Socket& s,
                                asio::socket_base::wait_type w, Attempt attempt, bool waitFirst = false) {
  auto cs = co_await asio::this_coro::cancellation_state;
  if (!waitFirst) {
    // A stream that always has data never suspends: let the executor's other handlers (the
    // opposite direction of a relay on the same strand, say) run now and then.
    if (d.SpendBudget()) co_await asio::defer(asio::use_awaitable);
    if (auto o = TryNow(g, d, cs, attempt)) co_return *std::move(o);
  }
  d.ResetBudget();
  std::shared_ptr<void> keep = owner.shared_from_this();
  const std::weak_ptr<void> weak = keep;
  auto startWait = [&](auto handler) { s.async_wait(w, std::move(handler)); };
  for (;;) {
    std::optional<SocketOutcome> o;
    {
      std::lock_guard l(g.mu);
      o = Refusal(g, d, cs);
    }
    if (!o) {
      auto token = asio::as_tuple(asio::use_awaitable);
      auto [ec] = co_await asio::async_initiate<decltype(token), void(boost::system::error_code)>(
          [&](auto handler) {
            std::lock_guard l(g.mu);
            d.Begin(std::move(handler), startWait, weak);
          },
          token);
      std::lock_guard l(g.mu);
      const bool timedOut = d.End() && ec;
      const bool closed = g.closed && ec;
      if (ec) o = SocketOutcome{ec, 0, timedOut, closed, ec == asio::error::operation_aborted && !timedOut && !closed};
    }
    if (!o) o = TryNow(g, d, cs, attempt);
    if (o) {
      o->keep = std::move(keep);
      co_return *std::move(o);
    }
  }
}

// Runs one socket operation as a reactor operation of Asio's own: start(handler) begins it
// (s.async_read_some(buffers, handler), say) and is called under g.mu, so that it never meets
// a close. Asio makes the call at once and, when it would block, queues the operation without
// asking the kernel to watch the socket again; it is then made when the socket turns ready. A
// read that waits thus costs two calls (the try and the read), where a wait for readiness and a
// second try cost three (the try, re-arming the descriptor, the read). A deadline, a close or
// the caller's cancellation ends it as they end RunSocketOp; Asio cancels only an operation it
// has not made yet, so one that ended early has taken nothing from the socket. Asio hands an
// operation it completed at once to the executor's queue, so a busy stream lets other
// handlers run between its operations.
template <class Owner, class Start>
Task<SocketOutcome> RunReactorOp(Owner& owner, SocketGuards& g, SocketDirection& d, Start& start) {
  auto cs = co_await asio::this_coro::cancellation_state;
  {
    std::lock_guard l(g.mu);
    if (auto no = Refusal(g, d, cs)) co_return *std::move(no);
  }
  d.ResetBudget();
  std::shared_ptr<void> keep = owner.shared_from_this();
  const std::weak_ptr<void> weak = keep;
  // A close between the check above and the start makes Asio fail the operation at once.
  auto initiate = [&](auto handler) {
    std::lock_guard l(g.mu);
    d.Begin(std::move(handler), start, weak);
  };
  auto token = asio::as_tuple(asio::use_awaitable);
  auto [ec, n] =
      co_await asio::async_initiate<decltype(token), void(boost::system::error_code, size_t)>(initiate, token);
  std::lock_guard l(g.mu);
  const bool timedOut = d.End() && ec;
  const bool closed = g.closed && ec;
  SocketOutcome o{ec, n, timedOut, closed, ec == asio::error::operation_aborted && !timedOut && !closed};
  o.keep = std::move(keep);
  co_return o;
}

// One socket operation made either way: attempt(ec) at once when tryFirst, and only when that
// would block (or without tryFirst) start as a reactor operation. Asio hands a reactor
// operation that completed at once to the executor's queue, which costs the thread a look at
// its reactor before the caller resumes; a call made at once resumes it straight away. So a
// caller that expects the socket to be ready tries first, and one that expects to wait (a read
// after the last one drained the socket) starts the reactor operation, which tries once too.
template <class Owner, class Attempt, class Start>
Task<SocketOutcome> RunSocketOpOrWait(Owner& owner, SocketGuards& g, SocketDirection& d, Attempt& attempt, Start& start,
                                      bool tryFirst) {
  if (tryFirst) {
    auto cs = co_await asio::this_coro::cancellation_state;
    if (d.SpendBudget()) co_await asio::defer(asio::use_awaitable);
    if (auto o = TryNow(g, d, cs, attempt)) co_return *std::move(o);
  }
  co_return co_await RunReactorOp(owner, g, d, start);
}

// The kit's error for a failed socket outcome. Sentinels stay bare; other errors read like
// "read tcp 127.0.0.1:5->127.0.0.1:80: connection reset by peer".
Error SocketError(const SocketOutcome& o, std::string_view op, const Addr& local, const std::optional<Addr>& remote);
// False when SocketError reports o as a bare sentinel, which names no address.
bool NamesAddresses(const SocketOutcome& o);

}  // namespace core::common::net
