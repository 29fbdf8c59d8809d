/*
 * Turns a list of addresses into one connection, trying them in order, all at once, or as two
 * competing families. In the concurrent forms an attempt runs as its own task, puts its outcome in
 * a shared raceBox and rings the bell. The race loop empties the box, decides, and otherwise
 * sleeps until the bell, the context or, between families, a timer wakes it. A decided race
 * returns through its finish lambda, which ends the box so that unclaimed connections get closed.
 * One mutex guards the box's queue and end flag; connections are closed outside it.
 */
#include "core/component/dialer/race.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include "core/common/format/format.hpp"
#include "core/component/dialer/bind.hpp"
#include "core/component/dialer/tfo.hpp"

namespace core::component::dialer {

namespace asio = boost::asio;
namespace net = common::net;
namespace task = common::task;
namespace errors = common::errors;
using namespace boost::asio::experimental::awaitable_operators;

// A racer reports once, so at most racers rings are pending and TrySend has room for each of them.
raceBox::raceBox(size_t racers) : bell_(racers + 1) {}

void raceBox::Report(dialResult r) {
  {
    std::lock_guard lock(mu_);
    if (!ended_) {
      results_.push_back(std::move(r));
      // Marks the connection as handed over: the check below must close a refused connection, not
      // a queued one.
      r.Conn = nullptr;
    }
  }
  if (r.Conn) {
    // The race is over: nobody will take this connection.
    (void)r.Conn->Close();
    return;
  }
  bell_.TrySend(true);
}

bool raceBox::TryPop(dialResult& out) {
  std::lock_guard lock(mu_);
  if (results_.empty()) return false;
  out = std::move(results_.front());
  results_.pop_front();
  return true;
}

Task<void> raceBox::Wait() { (void)co_await bell_.Receive(); }

void raceBox::End() {
  std::deque<dialResult> left;
  {
    std::lock_guard lock(mu_);
    // Setting the flag and emptying the queue under one lock leaves no gap: a result is either
    // swapped out here or refused by Report.
    ended_ = true;
    left.swap(results_);
  }
  for (auto& r : left) {
    if (r.Conn) (void)r.Conn->Close();
  }
}

namespace {

// Runs one racer as a task of its own on ex and hands its outcome to the box.
void startRacer(const task::Executor& ex, std::shared_ptr<raceBox> box, racer fn, Context ctx, bool primary,
                std::optional<IP> ip, int family = 0) {
  // The lambda captures nothing and takes its state as parameters, which are copied into the
  // coroutine frame. Captures would live in the closure, which is gone once this statement ends,
  // while the task still runs.
  task::Spawn(
      ex,
      [](std::shared_ptr<raceBox> box, racer fn, Context ctx, bool primary, std::optional<IP> ip,
         int family) -> Task<void> {
        auto r = co_await fn(ctx);
        dialResult d;
        d.ip = ip;
        d.isPrimary = primary;
        d.family = family;
        if (r) {
          d.Conn = std::move(*r);
        } else {
          d.error = r.error();
        }
        box->Report(std::move(d));
      }(std::move(box), std::move(fn), std::move(ctx), primary, ip, family),
      "dial racer");
}

// What a race reports when its context ended before any attempt failed.
Error contextError(Context ctx) {
  auto e = ctx.Err().value_or(errors::ErrCanceled);
  return e == errors::ErrDeadlineExceeded ? errors::ErrTimeout : e;
}

// With as_tuple a cancelled wait completes with an error value instead of throwing, so losing
// against the bell or the context is an ordinary outcome.
Task<void> waitTimer(asio::steady_timer& t) { (void)co_await t.async_wait(asio::as_tuple(asio::use_awaitable)); }

Error noIPAddress() { return Error("no ip address"); }

}  // namespace

std::pair<Context, task::CancelFunc> racerContext(Context ctx, const option& opt) {
  // The no-op cancel lets the race call it in both cases without cutting off a connection that has
  // yet to dial.
  if (opt.tfo) return {ctx, [] {}};
  return Context::WithCancel(ctx);
}

std::pair<std::vector<IP>, std::vector<IP>> sortationAddr(const std::vector<IP>& ips) {
  std::vector<IP> v4, v6;
  for (const auto& ip : ips) {
    const IP u = net::Unmap(ip);
    (u.is_v4() ? v4 : v6).push_back(u);
  }
  return {std::move(v4), std::move(v6)};
}

Task<Result<ConnPtr>> dialSingle(Context ctx, std::string network, IP ip, std::string port, option opt) {
  StreamDialer d;
  if (!opt.interfaceName.empty()) {
    if (auto st = bindIfaceToDialer(opt.interfaceName, d, network, ip); !st) co_return Fail(st.error());
  }
  // Both hooks must be on d before the dial below: a Fast Open connection takes a copy of d, so
  // hooks added later would not reach it.
  if (opt.routingMark != 0) bindMarkToDialer(opt.routingMark, d, network, ip);
  const std::string address = net::JoinHostPort(net::IPString(ip), port);
  auto ap = net::ParseAddrPort(address);
  if (!ap) co_return Fail(Errorf("dial %s %s: %w", network, address, ap.error()));
  // This counts as a success before any packet is sent, so with Fast Open a race is decided by
  // whose setup finishes first. Networks other than tcp take the normal connect even with tfo set.
  if (opt.tfo && network.starts_with("tcp")) co_return ConnPtr(dialTFO(ctx, network, *ap, d));
  co_return co_await d.DialContext(ctx, network, *ap);
}

Task<Result<ConnPtr>> serialDialContext(Context ctx, std::string network, std::vector<IP> ips, std::string port,
                                        option opt) {
  if (ips.empty()) co_return Fail(noIPAddress());
  std::vector<Error> errs;
  for (const auto& ip : ips) {
    // Once ctx has ended the loop still visits the remaining addresses, but DialContext fails each
    // of them before it opens a socket.
    auto c = co_await dialSingle(ctx, network, ip, port, opt);
    if (c) co_return c;
    errs.push_back(c.error());
  }
  // A single failure is returned as it is, not as a joined error.
  if (errs.size() == 1) co_return Fail(errs.front());
  co_return Fail(errors::Join(errs));
}

Task<Result<ConnPtr>> parallelDialContext(Context ctx, std::string network, std::vector<IP> ips, std::string port,
                                          option opt) {
  if (ips.empty()) co_return Fail(noIPAddress());
  auto [rctx, cancel] = racerContext(ctx, opt);
  // Shared ownership, because a losing racer may report after this function has returned.
  auto box = std::make_shared<raceBox>(ips.size());
  // The racers share the caller's strand, so the winning connection does too.
  const task::Executor ex = co_await task::CurrentStrand();
  for (const auto& ip : ips) {
    // The racer captures by value for the same reason: it can outlive this frame and the ips it
    // came from.
    startRacer(
        ex, box, [network, ip, port, opt](Context c) { return dialSingle(c, network, ip, port, opt); }, rctx, true, ip);
  }
  auto finish = [&](Result<ConnPtr> r) {
    // The box ends before the cancel, so whatever a cancelled racer still hands in is refused and
    // closed.
    box->End();
    cancel();
    return r;
  };

  size_t failed = 0;
  std::optional<Error> last;
  bool ctxEnded = false;
  for (;;) {
    for (dialResult d; box->TryPop(d);) {
      if (d.Conn) co_return finish(std::move(d.Conn));
      last = d.error;
      ++failed;
    }
    // Counts failures, not distinct addresses: an address listed twice has two racers and must
    // fail twice. last is set here, since ips is not empty.
    if (failed == ips.size()) co_return finish(Fail(*last));
    // Reached with ctxEnded only after the box was emptied once more, so a connection that arrived
    // together with the end of the context still wins.
    if (ctxEnded) co_return finish(Fail(last ? *last : contextError(ctx)));
    // When the context ends, results already handed in are still looked at first.
    auto w = co_await (box->Wait() || ctx.Wait());
    ctxEnded = w.index() == 1;
  }
}

Task<Result<ConnPtr>> dualStackRace(Context ctx, racer ipv4, racer ipv6, int prefer, std::chrono::milliseconds hold) {
  auto box = std::make_shared<raceBox>(2);
  const task::Executor ex = co_await task::CurrentStrand();
  // With prefer 4 only IPv4 is primary, with 6 only IPv6, and with 0 both are, so nothing is held
  // back. Both racers run on the caller's ctx, which this race does not cancel: a loser runs on,
  // and Report closes its late connection.
  startRacer(ex, box, std::move(ipv4), ctx, prefer != 6, std::nullopt, 4);
  startRacer(ex, box, std::move(ipv6), ctx, prefer != 4, std::nullopt, 6);

  ConnPtr held;  // a success of the family without the head start
  auto finish = [&](Result<ConnPtr> r) {
    box->End();
    // Closes the held connection unless it is the one being returned. r is tested first because a
    // failed result has no connection to compare.
    if (held && !(r && *r == held)) (void)held->Close();
    return r;
  };

  asio::steady_timer tick(co_await asio::this_coro::executor);
  auto next = std::chrono::steady_clock::now() + hold;
  tick.expires_at(next);
  int failed = 0;
  std::optional<Error> last, preferred;
  // No preference counts as IPv4 for the error. Two failures mean that both families reported, so
  // preferred is set by then.
  const int preferredFamily = prefer == 6 ? 6 : 4;
  bool ctxEnded = false;
  for (;;) {
    for (dialResult d; box->TryPop(d);) {
      if (!d.Conn) {
        last = d.error;
        if (d.family == preferredFamily) preferred = d.error;
        ++failed;
      } else if (d.isPrimary) {
        co_return finish(std::move(d.Conn));
      } else if (!held) {
        // Kept until a tick or the end of the context, even if the preferred family has already
        // failed.
        held = std::move(d.Conn);
      } else {
        (void)d.Conn->Close();
      }
    }
    // Both failed: the preferred family's error, whichever arrived last.
    if (failed == 2) co_return finish(Fail(Errorf("dual stack connect failed: %w", *preferred)));
    if (ctxEnded) {
      // A held connection is a success even though the context has ended; an error is reported
      // only without one.
      if (held) co_return finish(held);
      if (last) co_return finish(Fail(Errorf("dual stack connect failed: %w", *last)));
      co_return finish(Fail(contextError(ctx)));
    }

    // When the context ends, results already handed in are still looked at first.
    auto w = co_await (box->Wait() || waitTimer(tick) || ctx.Wait());
    // The chained waits give one index: 0 for the bell, 1 for the tick, 2 for the context.
    if (w.index() == 1) {
      if (held) co_return finish(held);
      // Counts from the previous tick, not from now, so ticks stay on multiples of hold. With 300
      // ms, a connection held at 100 ms goes out at 300, one held at 350 at 600. Without a new
      // expiry the timer would stay expired and the loop would spin. A ring of the bell leaves the
      // expiry as it was.
      next += hold;
      tick.expires_at(next);
    }
    ctxEnded = w.index() == 2;
  }
}

}  // namespace core::component::dialer
