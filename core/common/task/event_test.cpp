/*
 * Exercises the one-shot signal and the wait group from both sides: tasks run on the pool through
 * Spawn or RunSync, while the test thread sets, counts down or blocks. The cases cover a wait that
 * finds its condition already met, one woken from another thread, and one ended by a deadline or
 * by losing a race. Events and groups go to the tasks as copies, which share state with the test's
 * own.
 */
#include "core/common/task/event.hpp"

#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <future>
#include <thread>

#include "core/common/task/context.hpp"

namespace core::common::task {
namespace {

using namespace std::chrono_literals;
using namespace boost::asio::experimental::awaitable_operators;

TEST(Event, LateWaiterReturnsAtOnce) {
  Event ev;
  ev.Set();
  ev.Set();  // idempotent
  EXPECT_TRUE(ev.IsSet());
  RunSync([](Event e) -> Task<void> { co_await e.Wait(); }(ev));
  ev.WaitBlocking();
}

TEST(Event, SetFromAnotherThreadWakesEveryWaiter) {
  Event ev;
  // Shared with the tasks because a timed-out test returns while they may still be parked.
  auto woke = std::make_shared<std::atomic<int>>(0);
  auto all = std::make_shared<std::promise<void>>();
  for (int i = 0; i < 3; ++i) {
    Spawn([](Event e, std::shared_ptr<std::atomic<int>> n, std::shared_ptr<std::promise<void>> p) -> Task<void> {
      auto w = co_await e.Wait();
      // Only the third successful waiter fulfils the promise, since a second set_value would
      // throw; a failed wait is not counted and shows as a timeout below.
      if (w && n->fetch_add(1) + 1 == 3) p->set_value();
    }(ev, woke, all));
  }
  std::thread setter([ev]() mutable { ev.Set(); });
  const bool done = all->get_future().wait_for(10s) == std::future_status::ready;
  setter.join();
  EXPECT_TRUE(done) << "only " << woke->load() << " of 3 waiters woke";
  EXPECT_EQ(woke->load(), 3);
}

// A cancelled wait is an error value, never an exception.
TEST(Event, CancelledWaitsReportErrCanceled) {
  Event ev;
  WaitGroup wg;
  wg.Add(1);
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), 10ms);
  auto r = RunSync([](Event e, WaitGroup g, Context c) -> Task<std::pair<Status, Status>> {
    auto evWait = co_await (e.Wait() || Sleep(Context::Background(), 5ms));
    (void)evWait;
    auto asResult = [](Task<Status> t) -> Task<Result<int>> {
      auto s = co_await std::move(t);
      if (!s) co_return Fail(s.error());
      co_return 0;
    };
    auto a = co_await WithContext(c, asResult(e.Wait()));
    // The event is never set, so the wait above ends with the context, and this one starts under a
    // context already over.
    auto b = co_await WithContext(c, asResult(g.Wait()));
    Status sa = a ? Status{} : Status(Fail(a.error()));
    Status sb = b ? Status{} : Status(Fail(b.error()));
    co_return std::pair{sa, sb};
  }(ev, wg, ctx));
  ASSERT_FALSE(r.first.has_value());
  EXPECT_TRUE(r.first.error() == errors::ErrDeadlineExceeded) << r.first.error().Message();
  ASSERT_FALSE(r.second.has_value());
  EXPECT_TRUE(r.second.error() == errors::ErrDeadlineExceeded) << r.second.error().Message();
  wg.Done();
  cancel();
}

TEST(Event, WaitLosesARaceAndLeavesNoWaiterBehind) {
  Event ev;
  // The timer wins; the event's wait is cancelled and must not complete later.
  auto won = RunSync([](Event e) -> Task<int> {
    asio::steady_timer t(co_await asio::this_coro::executor, 10ms);
    auto r = co_await (e.Wait() || t.async_wait(asio::use_awaitable));
    // Index 0 would be the event's wait; 1 is the timer.
    co_return static_cast<int>(r.index());
  }(ev));
  EXPECT_EQ(won, 1);
  ev.Set();  // nothing parked any more: must not touch a finished task
}

TEST(WaitGroup, WaitsForEveryDone) {
  WaitGroup wg;
  RunSync([](WaitGroup g) -> Task<void> { co_await g.Wait(); }(wg));  // zero: at once
  Event release;
  std::atomic<int> finished{0};
  // Counted before any task starts, so the group cannot reach zero until all three have called
  // Done.
  wg.Add(3);
  for (int i = 0; i < 3; ++i) {
    Spawn([](Event r, WaitGroup g, std::atomic<int>* n) -> Task<void> {
      (void)co_await r.Wait();
      // Added before Done, so a zero count means all three additions have happened.
      n->fetch_add(1);
      g.Done();
    }(release, wg, &finished));
  }
  Event waited;
  Spawn([](WaitGroup g, Event w) -> Task<void> {
    (void)co_await g.Wait();
    w.Set();
  }(wg, waited));
  EXPECT_FALSE(waited.IsSet());
  release.Set();
  waited.WaitBlocking();
  EXPECT_EQ(finished.load(), 3);
  wg.WaitBlocking();
}

}  // namespace
}  // namespace core::common::task
