/*
 * Checks the task lock in two settings: eight pool tasks contending for it across sleeps, and one
 * holder against a deadline and a TryLock. The tasks get raw pointers to the test's locals, so the
 * first test must block on the wait group before returning.
 */
#include "core/common/task/mutex.hpp"

#include <gtest/gtest.h>

#include "core/common/task/context.hpp"
#include "core/common/task/event.hpp"

namespace core::common::task {
namespace {

using namespace std::chrono_literals;

// Tasks on many threads hold the lock across suspensions; no two are ever inside at once.
TEST(AsyncMutex, ExcludesAcrossSuspensions) {
  AsyncMutex mu;
  std::atomic<int> inside{0}, worst{0}, done{0};
  WaitGroup wg;
  wg.Add(8);
  for (int i = 0; i < 8; ++i) {
    Spawn([](AsyncMutex* mu, std::atomic<int>* inside, std::atomic<int>* worst, std::atomic<int>* done,
             WaitGroup wg) -> Task<void> {
      for (int k = 0; k < 20; ++k) {
        auto g = co_await mu->Lock();
        if (!g) continue;
        int now = ++*inside;
        int prev = worst->load();
        // Raises worst to the highest count seen: a failed exchange reloads prev, and the loop
        // ends once prev is at least now.
        while (now > prev && !worst->compare_exchange_weak(prev, now)) {
        }
        (void)co_await Sleep(Context::Background(), 100us);  // held across a suspension
        --*inside;
        ++*done;
      }
      // The guard of the last round has gone by now, so this task no longer uses mu.
      wg.Done();
    }(&mu, &inside, &worst, &done, wg));
  }
  wg.WaitBlocking();
  EXPECT_EQ(worst.load(), 1);
  // 8 tasks times 20 rounds; a failed Lock would leave the sum short.
  EXPECT_EQ(done.load(), 160);
}

TEST(AsyncMutex, DeadlineAndTryLock) {
  AsyncMutex mu;
  auto held = mu.TryLock();
  ASSERT_TRUE(held);
  EXPECT_FALSE(mu.TryLock());
  auto r = RunSync([](AsyncMutex* mu) -> Task<std::string> {
    auto g = co_await mu->Lock(std::chrono::steady_clock::now() + 20ms);
    co_return g ? "locked" : g.error().Message();
  }(&mu));
  EXPECT_EQ(r, "i/o timeout");
  held->release();
  r = RunSync([](AsyncMutex* mu) -> Task<std::string> {
    auto g = co_await mu->Lock(std::chrono::steady_clock::now() + 1s);
    co_return g ? "locked" : g.error().Message();
  }(&mu));
  EXPECT_EQ(r, "locked");
  EXPECT_TRUE(mu.TryLock()) << "the guard unlocked when it went";
}

}  // namespace
}  // namespace core::common::task
