#include "core/common/task/context.hpp"

#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <thread>

#include "core/common/task/channel.hpp"
#include "core/common/task/event.hpp"

namespace core::common::task {
namespace {

using namespace std::chrono_literals;
using namespace boost::asio::experimental::awaitable_operators;

bool isErr(const std::optional<errors::Error>& e, const errors::Error& want) { return e && *e == want; }

TEST(Context, CancellingTheParentWakesEveryWaitBelowIt) {
  auto [root, cancelRoot] = Context::WithCancel(Context::Background());
  auto [child, cancelChild] = Context::WithCancel(root);
  auto [grandchild, cancelGrandchild] = Context::WithTimeout(child, 1h);
  auto [sibling, cancelSibling] = Context::WithDeadline(root, std::chrono::steady_clock::now() + 1h);

  Channel<int> never(0);
  WaitGroup ended;
  std::vector<std::optional<errors::Error>> errs(5);
  auto track = [&](int i, Task<Status> t) {
    ended.Add(1);
    Spawn([](Task<Status> t, std::optional<errors::Error>* out, WaitGroup wg) -> Task<void> {
      auto r = co_await std::move(t);
      if (!r) *out = r.error();
      wg.Done();
    }(std::move(t), &errs[i], ended));
  };
  auto waitOn = [](Context c) -> Task<Status> {
    (void)co_await c.Wait();
    co_return Fail(c.Err().value_or(Error("woken without an error")));
  };
  track(0, waitOn(child));
  track(1, waitOn(grandchild));
  track(2, Sleep(grandchild, 1h));
  track(3, [](Context c, Channel<int>* ch) -> Task<Status> {
    auto r = co_await WithContext(c, ch->Receive());
    if (!r) co_return Fail(r.error());
    co_return Status{};
  }(grandchild, &never));
  track(4, waitOn(sibling));

  EXPECT_FALSE(grandchild.Done());
  cancelRoot();
  ended.WaitBlocking();
  for (size_t i = 0; i < errs.size(); ++i) EXPECT_TRUE(isErr(errs[i], errors::ErrCanceled)) << "wait " << i;
  EXPECT_TRUE(isErr(grandchild.Err(), errors::ErrCanceled));
  cancelGrandchild();  // after the fact: harmless
  cancelChild();
  cancelSibling();
}

TEST(Context, CancellingAChildLeavesTheParentRunning) {
  auto [parent, cancelParent] = Context::WithCancel(Context::Background());
  auto [child, cancelChild] = Context::WithCancel(parent);
  cancelChild();
  EXPECT_TRUE(child.Done());
  EXPECT_FALSE(parent.Done());
  EXPECT_FALSE(parent.Err().has_value());
  cancelParent();
}

TEST(Context, WithTimeoutEndsWithDeadlineExceeded) {
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), 20ms);
  auto [child, cancelChild] = Context::WithCancel(ctx);
  ASSERT_TRUE(ctx.Deadline().has_value());
  EXPECT_EQ(child.Deadline(), ctx.Deadline()) << "a child inherits the earlier deadline";

  Channel<int> never(0);
  auto r = RunSync(WithContext(child, never.Receive()));
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error() == errors::ErrDeadlineExceeded);
  EXPECT_TRUE(errors::IsTimeout(r.error()));
  EXPECT_TRUE(isErr(ctx.Err(), errors::ErrDeadlineExceeded));
  EXPECT_TRUE(isErr(child.Err(), errors::ErrDeadlineExceeded)) << "the parent's error passes down";
  cancel();
  EXPECT_TRUE(isErr(ctx.Err(), errors::ErrDeadlineExceeded)) << "the first error stays";
}

TEST(Context, AContextAlreadyDoneFailsAtOnce) {
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), -1s);
  EXPECT_TRUE(ctx.Done());
  EXPECT_TRUE(isErr(ctx.Err(), errors::ErrDeadlineExceeded));
  int ran = 0;
  auto reg = ctx.OnDone([&] { ++ran; });
  EXPECT_EQ(ran, 1) << "OnDone of a finished context runs at once";
  auto [child, cancelChild] = Context::WithCancel(ctx);
  EXPECT_TRUE(isErr(child.Err(), errors::ErrDeadlineExceeded));
  (void)RunSync(child.Wait());
  auto slept = RunSync(Sleep(child, 1h));
  ASSERT_FALSE(slept.has_value());
  EXPECT_TRUE(slept.error() == errors::ErrDeadlineExceeded);
}

TEST(Context, OnDoneRunsOnceAndNotAfterUnregistering) {
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  std::atomic<int> kept{0}, dropped{0};
  auto reg = ctx.OnDone([&] { kept.fetch_add(1); });
  {
    auto gone = ctx.OnDone([&] { dropped.fetch_add(1); });
  }
  cancel();
  cancel();
  EXPECT_EQ(kept.load(), 1);
  EXPECT_EQ(dropped.load(), 0);
}

TEST(Context, WithContextReturnsTheOperationsOwnResult) {
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  auto ok = RunSync(WithContext(ctx, []() -> Task<Result<int>> { co_return 7; }()));
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(*ok, 7);
  auto failed = RunSync(WithContext(ctx, []() -> Task<Result<int>> { co_return Fail("boom"); }()));
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().Message(), "boom");
  // Background never ends: the operation simply runs.
  auto bg = RunSync(WithContext(Context::Background(), []() -> Task<Result<int>> { co_return 8; }()));
  EXPECT_EQ(bg.value_or(0), 8);
  EXPECT_FALSE(Context::Background().Done());
  cancel();
}

// Cancellation reaches the bounded operation through its cancellation slot and comes back as a
// value: the kit's waits inside it (an Event here) end with ErrCanceled, WithContext reports the
// context's own error, and nothing is thrown.
TEST(Context, WithContextCancelsTheOperationThroughItsSlot) {
  for (bool deadline : {false, true}) {
    auto [ctx, cancel] =
        deadline ? Context::WithTimeout(Context::Background(), 20ms) : Context::WithCancel(Context::Background());
    Event never;
    auto seen = std::make_shared<std::optional<errors::Error>>();
    Event started;
    // Running, about to wait: a cancellation from now on reaches the wait (it arrives on this
    // task's strand, after the wait has parked).
    auto op = [](Event ev, std::shared_ptr<std::optional<errors::Error>> out, Event s) -> Task<Result<int>> {
      s.Set();
      auto w = co_await ev.Wait();
      if (!w) *out = w.error();
      co_return Fail("the wait ended without an error");
    };
    std::thread canceller;
    if (!deadline) canceller = std::thread([&, cancel = cancel] { started.WaitBlocking(), cancel(); });
    auto r = RunSync(WithContext(ctx, op(never, seen, started)));
    if (canceller.joinable()) canceller.join();
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error() == (deadline ? errors::ErrDeadlineExceeded : errors::ErrCanceled)) << r.error().Message();
    ASSERT_TRUE(seen->has_value()) << "the operation itself saw the cancellation";
    EXPECT_TRUE(**seen == errors::ErrCanceled) << (*seen)->Message();
    cancel();
  }
}

// The context may end while the operation is between two waits, with nothing in its slot to
// cancel: the cancellation still reaches the wait that comes next. Both in a task of the kit
// (the operation runs in place) and in a bare Asio task without a cancellation state (it runs in
// a task of its own).
TEST(Context, ACancellationBetweenTwoWaitsReachesTheNextOne) {
  for (bool kitTask : {true, false}) {
    auto [ctx, cancel] = Context::WithCancel(Context::Background());
    Event started, never;
    auto op = [](Event s, Event ev) -> Task<Result<int>> {
      s.Set();
      // Hops that no cancellation can reach: the context ends during these.
      for (int i = 0; i < 2000; ++i) co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
      auto w = co_await ev.Wait();
      if (!w) co_return Fail(w.error());
      co_return 1;
    };
    std::thread canceller([&, cancel = cancel] { started.WaitBlocking(), cancel(); });
    auto bounded = WithContext(ctx, op(started, never));
    Result<int> r =
        kitTask ? RunSync(std::move(bounded)) : asio::co_spawn(NewStrand(), std::move(bounded), asio::use_future).get();
    canceller.join();
    ASSERT_FALSE(r.has_value()) << kitTask;
    EXPECT_TRUE(r.error() == errors::ErrCanceled) << kitTask << ": " << r.error().Message();
  }
}

// A value the operation produced is kept even when the context has ended by the time it is looked
// at; and the caller's own per-operation cancellation (the losing side of `||`) reaches the
// operation as well.
TEST(Context, WithContextKeepsAValueAndForwardsTheCallersCancellation) {
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  auto kept = RunSync(WithContext(ctx, [](CancelFunc c) -> Task<Result<int>> {
    c();  // the context ends while the operation finishes with a value
    co_return 5;
  }(cancel)));
  EXPECT_EQ(kept.value_or(0), 5);

  auto [live, cancelLive] = Context::WithCancel(Context::Background());
  Event never;
  auto r = RunSync([](Context c, Event ev) -> Task<int> {
    auto op = [](Event e) -> Task<Result<int>> {
      auto w = co_await e.Wait();
      if (!w) co_return Fail(w.error());
      co_return 1;
    };
    auto v = co_await (WithContext(c, op(ev)) || Sleep(Context::Background(), 10ms));
    co_return static_cast<int>(v.index());
  }(live, never));
  EXPECT_EQ(r, 1) << "the sleep wins and the bounded wait gives way";
  cancelLive();
}

// Bounded operations that finish at once, in a long loop on one task: results handed back
// directly must not nest the stack without end.
TEST(Context, ALongLoopOfQuickBoundedOperationsKeepsTheStackFlat) {
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), 1h);
  auto sum = RunSync([](Context c) -> Task<int64_t> {
    int64_t total = 0;
    for (int i = 0; i < 200000; ++i) {
      auto r = co_await WithContext(c, [](int v) -> Task<Result<int>> { co_return v; }(1));
      total += r.value_or(0);
    }
    co_return total;
  }(ctx));
  EXPECT_EQ(sum, 200000);
  cancel();
}

// The state of a bounded operation is reused by the next one on the thread. A context that
// another thread cancels just as its operation ends must never cancel the operation after it,
// bounded by a context that nobody cancels.
TEST(Context, ALateCancellationNeverReachesTheNextBoundedOperation) {
  auto nap = [](Duration d) -> Task<Result<int>> {
    if (auto st = co_await Sleep(Context::Background(), d); !st) co_return Fail(st.error());
    co_return 1;
  };
  for (int round = 0; round < 200; ++round) {
    const auto d = std::chrono::microseconds(round % 40 * 5);
    auto [doomed, cancelDoomed] = Context::WithCancel(Context::Background());
    auto [kept, cancelKept] = Context::WithCancel(Context::Background());
    std::thread canceller([d, c = cancelDoomed] {
      std::this_thread::sleep_for(d);
      c();
    });
    auto second = RunSync([](Context doomed, Context kept, Duration d, auto nap) -> Task<Result<int>> {
      auto first = nap(d);
      (void)co_await WithContext(doomed, std::move(first));
      auto next = nap(2ms);
      co_return co_await WithContext(kept, std::move(next));
    }(doomed, kept, d, nap));
    canceller.join();
    ASSERT_TRUE(second.has_value()) << "round " << round << ": " << second.error().Message();
    cancelKept();
  }
}

TEST(Context, SleepEndsWithTheContextsError) {
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), 10ms);
  auto r = RunSync(Sleep(ctx, 1h));
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error() == errors::ErrDeadlineExceeded);
  EXPECT_TRUE(RunSync(Sleep(Context::Background(), 1ms)).has_value());
  cancel();
}

// Blocking work runs on a thread of its own, never an io thread, and the caller resumes on its
// own strand with the result.
TEST(Runtime, RunBlockingLeavesTheIoThreads) {
  auto r = RunSync([]() -> Task<std::pair<bool, bool>> {
    auto ex = co_await asio::this_coro::executor;
    auto onIo = co_await RunBlocking([] { return Runtime::Get().InIoThread(); });
    const auto* own = ex.target<asio::io_context::executor_type>();
    const bool backOnStrand = own && own->running_in_this_thread();
    co_return std::pair{onIo, backOnStrand};
  }());
  EXPECT_FALSE(r.first) << "the work ran on an io thread";
  EXPECT_TRUE(r.second) << "the caller did not resume on its own thread";
}

TEST(Context, WaitCanBeRacedAgainstOtherWork) {
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  // The other side wins many times over; each lost Wait must unregister itself.
  for (int i = 0; i < 100; ++i) {
    auto r = RunSync([](Context c) -> Task<int> {
      auto v = co_await (c.Wait() || Sleep(Context::Background(), 0ms));
      co_return static_cast<int>(v.index());
    }(ctx));
    EXPECT_EQ(r, 1);
  }
  cancel();
  auto r = RunSync([](Context c) -> Task<int> {
    auto v = co_await (c.Wait() || Sleep(Context::Background(), 1h));
    co_return static_cast<int>(v.index());
  }(ctx));
  EXPECT_EQ(r, 0);
}

}  // namespace
}  // namespace core::common::task
