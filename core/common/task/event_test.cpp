#include "core/common/task/event.hpp"

#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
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
  WaitGroup woke;
  woke.Add(3);
  for (int i = 0; i < 3; ++i) {
    Spawn([](Event e, WaitGroup wg) -> Task<void> {
      co_await e.Wait();
      wg.Done();
    }(ev, woke));
  }
  std::thread setter([ev]() mutable { ev.Set(); });
  woke.WaitBlocking();
  setter.join();
}

TEST(Event, WaitLosesARaceAndLeavesNoWaiterBehind) {
  Event ev;
  // The timer wins; the event's wait is cancelled and must not complete later.
  auto won = RunSync([](Event e) -> Task<int> {
    asio::steady_timer t(co_await asio::this_coro::executor, 10ms);
    auto r = co_await (e.Wait() || t.async_wait(asio::use_awaitable));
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
  wg.Add(3);
  for (int i = 0; i < 3; ++i) {
    Spawn([](Event r, WaitGroup g, std::atomic<int>* n) -> Task<void> {
      co_await r.Wait();
      n->fetch_add(1);
      g.Done();
    }(release, wg, &finished));
  }
  Event waited;
  Spawn([](WaitGroup g, Event w) -> Task<void> {
    co_await g.Wait();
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
