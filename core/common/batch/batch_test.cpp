/*
 * Runs batches of small coroutine tasks to check the concurrency bound, the handling of the first
 * failure and the unbounded case. Events and wait groups hold the tasks at chosen points, so the
 * tests can look at a batch while its tasks are suspended and then let them go on.
 */
#include "core/common/batch/batch.hpp"

#include <gtest/gtest.h>

#include <thread>

namespace core::common::batch {
namespace {

using namespace std::chrono_literals;
using task::Context;
using task::RunSync;
using task::Task;

// Waits (from the test thread) until pred holds, for at most ten seconds.
template <class P>
bool eventually(P pred) {
  // Sleeps up to 10000 times for a millisecond; pred is asked once more afterwards, so a change
  // during the last sleep still counts.
  for (int i = 0; i < 10000 && !pred(); ++i) std::this_thread::sleep_for(1ms);
  return pred();
}

TEST(Batch, NeverRunsMoreThanTheBoundAndWaitsForEveryTask) {
  auto [b, ctx] = New<int>(Context::Background(), {WithConcurrencyNum<int>(2)});
  std::atomic<int> running{0}, peak{0}, started{0}, finished{0};
  task::Event release;
  for (int i = 0; i < 5; ++i) {
    // The batch keeps this closure while its task runs, so the captures survive the suspension.
    // Those by reference rely on the test waiting for all tasks before its locals go.
    b.Go("task" + std::to_string(i), [&, i]() -> Task<core::Result<int>> {
      int now = running.fetch_add(1) + 1;
      // Raises peak to now unless it is already as high. A failed exchange reloads p, so the loop
      // ends once another task has stored a value no lower.
      for (int p = peak.load(); now > p && !peak.compare_exchange_weak(p, now);) {
      }
      started.fetch_add(1);
      (void)co_await release.Wait();
      running.fetch_sub(1);
      finished.fetch_add(1);
      co_return i;
    });
  }
  ASSERT_TRUE(eventually([&] { return started.load() == 2; }));
  // The two running tasks are held by release, so this pause only gives a third one time to show
  // up if the bound failed.
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(started.load(), 2) << "a third task must wait for a free place";

  task::Event waited;
  // Batch and event are passed as parameters, which live in the coroutine's frame; captures would
  // die with the temporary lambda at the end of this statement.
  task::Spawn([](Batch<int> b, task::Event w) -> Task<void> {
    auto err = co_await b.Wait();
    EXPECT_FALSE(err.has_value());
    w.Set();
  }(b, waited));
  EXPECT_FALSE(waited.IsSet());
  release.Set();
  waited.WaitBlocking();
  EXPECT_EQ(finished.load(), 5) << "Wait returns only after all five";
  EXPECT_EQ(peak.load(), 2);
  auto results = b.Result();
  ASSERT_EQ(results.size(), 5u);
  EXPECT_EQ(results["task3"].Value, 3);
  EXPECT_TRUE(ctx.Done()) << "Wait cancels the batch's context";
}

TEST(Batch, TheFirstFailureIsKeptAndLaterTasksSeeTheCancelledContext) {
  auto [b, ctx] = New<int>(Context::Background(), {WithConcurrencyNum<int>(1)});
  task::Event aStarted, releaseA;
  b.Go("a", [&]() -> Task<core::Result<int>> {
    aStarted.Set();
    (void)co_await releaseA.Wait();
    co_return Fail("a failed");
  });
  // Makes sure "a" holds the only token before "b" and "c" are started.
  aStarted.WaitBlocking();
  // These take their token only after "a" has failed.
  std::atomic<bool> bSawCancel{false};
  b.Go("b", [&bSawCancel, c = ctx]() -> Task<core::Result<int>> {
    // The batch cancels its context before the token of "a" goes back, so this reads true.
    bSawCancel = c.Done();
    co_return 2;
  });
  b.Go("c", []() -> Task<core::Result<int>> { co_return Fail("c failed"); });
  releaseA.Set();

  auto [results, err] = RunSync(b.WaitAndGetResult());
  ASSERT_TRUE(err.has_value());
  // "c" fails as well, but a later failure does not replace the recorded one.
  EXPECT_EQ(err->Key, "a");
  EXPECT_EQ(err->Err.Message(), "a failed");
  EXPECT_TRUE(bSawCancel.load());
  EXPECT_TRUE(ctx.Err() && *ctx.Err() == errors::ErrCanceled);
  ASSERT_EQ(results.size(), 3u) << "every task stores its outcome";
  EXPECT_EQ(results["a"].Err->Message(), "a failed");
  EXPECT_EQ(results["b"].Value, 2);
  EXPECT_FALSE(results["b"].Err.has_value());
  EXPECT_EQ(results["c"].Err->Message(), "c failed");
}

TEST(Batch, AnUnboundedBatchRunsEverythingAtOnce) {
  auto [b, ctx] = New<std::string>(Context::Background());
  // The copies captured below must share one count, set to 3 before any task starts, or no task
  // would see the others arrive.
  task::WaitGroup all;
  all.Add(3);
  for (const char* k : {"x", "y", "z"}) {
    b.Go(k, [all, k]() mutable -> Task<core::Result<std::string>> {
      all.Done();
      (void)co_await all.Wait();  // each waits for the other two: only works when all run together
      co_return std::string(k);
    });
  }
  auto err = RunSync(b.Wait());
  EXPECT_FALSE(err.has_value());
  EXPECT_EQ(b.Result()["y"].Value, "y");
  // The parent ctx was already cancelled by the Wait above, and an empty batch does not report
  // that as a failure.
  EXPECT_FALSE(RunSync(New<int>(ctx).first.Wait()).has_value()) << "an empty batch waits for nothing";
}

}  // namespace
}  // namespace core::common::batch
