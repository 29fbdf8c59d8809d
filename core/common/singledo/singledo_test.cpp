/*
 * Runs Single through its reuse rules: one outcome per window, one run for concurrent callers,
 * stored failures, Reset and runs ended by an exception. A fake clock moves the window without
 * waiting, and a shared run counter shows whether a call ran its function or was given an earlier
 * outcome. Sequential cases block on Do through doOnce, while the concurrent ones spawn callers
 * and hold the run open with events until the second caller has had time to arrive.
 */
#include "core/common/singledo/singledo.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "core/common/task/context.hpp"

namespace core::common::singledo {
namespace {

using namespace std::chrono_literals;
using task::RunSync;
using task::Task;

using Outcome = std::tuple<int, std::optional<errors::Error>, bool>;

class SingleTest : public ::testing::Test {
 protected:
  // Declared before `use`, so the clock exists before it is installed and is destroyed after it is
  // uninstalled.
  clock::FakeClock fake;
  clock::ScopedClock use{fake};
  std::atomic<int> runs{0};

  // A function that counts its runs and returns the count.
  Single<int>::Func counting() {
    return [this]() -> Task<core::Result<int>> { co_return runs.fetch_add(1) + 1; };
  }
  static Outcome doOnce(Single<int>& s, Single<int>::Func f) { return RunSync(s.Do(std::move(f))); }
};

TEST_F(SingleTest, ReusesTheOutcomeForTheWindowFromTheStartOfTheRun) {
  auto s = NewSingle<int>(10s);
  struct Step {
    clock::Duration at;  // since the first call
    int value;
    bool shared;
  };
  auto start = clock::Now();
  // The window is 10 s from the start of a run: 9.9 s still reuses run 1, exactly 10 s starts run
  // 2. The hit at 15 s does not extend run 2's window, so 20 s starts run 3.
  for (const Step& step : {Step{0s, 1, false}, Step{3s, 1, true}, Step{9900ms, 1, true}, Step{10s, 2, false},
                           Step{15s, 2, true}, Step{20s, 3, false}}) {
    fake.Set(start + step.at, fake.WallNow());
    auto [v, err, shared] = doOnce(s, counting());
    EXPECT_EQ(v, step.value) << "at " << step.at.count();
    EXPECT_EQ(shared, step.shared) << "at " << step.at.count();
    EXPECT_FALSE(err.has_value());
  }
  EXPECT_EQ(runs.load(), 3);
}

TEST_F(SingleTest, ANewSingleNeverReusesEvenNearTheClocksZero) {
  // With the clock at 1 s and a window of 20 s, a zero start time taken as a real run would look
  // only 1 s old and be reused.
  fake.Set(clock::TimePoint{} + 1s, fake.WallNow());
  Single<int> s(20s);
  auto [v, err, shared] = doOnce(s, counting());
  EXPECT_EQ(v, 1);
  EXPECT_FALSE(shared);
}

TEST_F(SingleTest, ConcurrentCallersShareOneRun) {
  Single<int> s(10s);
  // `started` proves that the first caller is inside the run before the second is spawned;
  // `release` keeps that run open meanwhile.
  task::Event started, release;
  auto slow = [&]() -> Task<core::Result<int>> {
    runs.fetch_add(1);
    started.Set();
    (void)co_await release.Wait();
    co_return 42;
  };
  task::Event firstDone, secondDone;
  Outcome first, second;
  // The lambda object dies at the end of this statement while its coroutine may still be
  // suspended, so everything travels as parameters, which the coroutine frame keeps, and nothing
  // is captured.
  task::Spawn([](Single<int>* s, Single<int>::Func f, Outcome* out, task::Event d) -> Task<void> {
    *out = co_await s->Do(std::move(f));
    d.Set();
  }(&s, slow, &first, firstDone));
  started.WaitBlocking();
  task::Spawn([](Single<int>* s, Single<int>::Func f, Outcome* out, task::Event d) -> Task<void> {
    *out = co_await s->Do(std::move(f));
    d.Set();
  }(&s, slow, &second, secondDone));
  std::this_thread::sleep_for(20ms);  // lets the second caller join the run in progress
  EXPECT_FALSE(secondDone.IsSet()) << "the second caller waits for the run, it does not run f";
  release.Set();
  // Each outcome is written before its event is set, so both waits must precede the reads below.
  firstDone.WaitBlocking();
  secondDone.WaitBlocking();
  EXPECT_EQ(runs.load(), 1);
  EXPECT_EQ(std::get<0>(first), 42);
  EXPECT_EQ(std::get<0>(second), 42);
  EXPECT_FALSE(std::get<2>(first));
  EXPECT_TRUE(std::get<2>(second));
}

TEST_F(SingleTest, ARunLongerThanTheWindowIsNotReused) {
  Single<int> s(10s);
  auto slow = [this]() -> Task<core::Result<int>> {
    fake.Advance(12s);  // the run takes 12 s
    co_return runs.fetch_add(1) + 1;
  };
  EXPECT_EQ(std::get<0>(doOnce(s, slow)), 1);
  auto [v, err, shared] = doOnce(s, counting());
  EXPECT_EQ(v, 2) << "the window counts from the start of the run, which is 12 s ago";
  EXPECT_FALSE(shared);
}

TEST_F(SingleTest, AFailureIsReusedLikeAValue) {
  Single<int> s(10s);
  auto failing = [this]() -> Task<core::Result<int>> {
    runs.fetch_add(1);
    co_return Fail("no interfaces");
  };
  auto [v1, e1, shared1] = doOnce(s, failing);
  ASSERT_TRUE(e1.has_value());
  EXPECT_EQ(e1->Message(), "no interfaces");
  // A failed run leaves the value part at int's zero.
  EXPECT_EQ(v1, 0);
  EXPECT_FALSE(shared1);
  fake.Advance(5s);
  auto [v2, e2, shared2] = doOnce(s, counting());
  ASSERT_TRUE(e2.has_value()) << "the stored failure is handed out inside the window";
  EXPECT_TRUE(*e2 == *e1);
  EXPECT_TRUE(shared2);
  EXPECT_EQ(runs.load(), 1);
}

TEST_F(SingleTest, ResetMakesTheNextCallRunAgain) {
  Single<int> s(10s);
  EXPECT_EQ(std::get<0>(doOnce(s, counting())), 1);
  fake.Advance(1s);
  // Only 1 s of the 10 s window has passed, so without this call the outcome 1 would be reused.
  s.Reset();
  auto [v, err, shared] = doOnce(s, counting());
  EXPECT_EQ(v, 2);
  EXPECT_FALSE(shared);
  EXPECT_TRUE(std::get<2>(doOnce(s, counting()))) << "and its outcome is reused again";
}

TEST_F(SingleTest, ARunEndedByAnExceptionReleasesItsJoiners) {
  Single<int> s(10s);
  task::Event started, release;
  auto throwing = [&]() -> Task<core::Result<int>> {
    started.Set();
    (void)co_await release.Wait();
    throw std::runtime_error("boom");
  };
  task::Event thrown;
  task::Spawn([](Single<int>* s, Single<int>::Func f, task::Event ended) -> Task<void> {
    try {
      (void)co_await s->Do(std::move(f));
    } catch (const std::runtime_error&) {
      ended.Set();  // the exception reaches Do's caller
    }
  }(&s, throwing, thrown));
  started.WaitBlocking();
  task::Event joined;
  Outcome out;
  task::Spawn([](Single<int>* s, Single<int>::Func f, Outcome* o, task::Event d) -> Task<void> {
    *o = co_await s->Do(std::move(f));
    d.Set();
  }(&s, counting(), &out, joined));
  std::this_thread::sleep_for(20ms);
  release.Set();
  joined.WaitBlocking();
  thrown.WaitBlocking();
  // The joiner is released with an error instead of hanging (had it come after the end, it
  // would have run f itself).
  if (std::get<1>(out)) {
    EXPECT_EQ(std::get<1>(out)->Message(), "single-flight run ended without a result");
    // The next caller may still catch the ended run (and its error), but no value was stored.
    auto [v, e, shared] = doOnce(s, counting());
    EXPECT_TRUE(!shared || e.has_value()) << "nothing was stored by the failed run";
  } else {
    // Here the joiner came after the run had ended and ran counting() itself, as the first to
    // raise the counter.
    EXPECT_EQ(std::get<0>(out), 1);
  }
}

}  // namespace
}  // namespace core::common::singledo
