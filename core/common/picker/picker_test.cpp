/*
 * Races small tasks through a picker and checks which result and which error survive, and when the
 * shared context ends. Tasks may run in parallel, so order is forced by polling for the first
 * stored error, by waiting on the context or by an event. The one-hour timeouts keep the deadline
 * out of the tests that are not about it.
 */
#include "core/common/picker/picker.hpp"

#include <gtest/gtest.h>

#include <thread>

namespace core::common::picker {
namespace {

using namespace std::chrono_literals;
using task::Context;
using task::RunSync;
using task::Task;

// Waits until the picker has stored an error: the task that calls it fails second.
template <class T>
Task<void> afterFirstError(Picker<T> p) {
  while (!p.Error()) (void)co_await task::Sleep(Context::Background(), 1ms);
}

TEST(Picker, AllFailuresGiveTheZeroValueAndTheFirstError) {
  auto [p, ctx] = Picker<int>::WithTimeout(Context::Background(), 1h);
  p.Go([]() -> Task<core::Result<int>> { co_return Fail("first"); });
  for (const char* msg : {"second", "third"}) {
    // Each task holds a copy of the handle, which shares the picker's state; without the wait, any
    // of the three errors could be stored first.
    p.Go([p, msg]() -> Task<core::Result<int>> {
      co_await afterFirstError(p);
      co_return Fail(msg);
    });
  }
  EXPECT_EQ(RunSync(p.Wait()), 0);
  ASSERT_TRUE(p.Error().has_value());
  EXPECT_EQ(p.Error()->Message(), "first");
  EXPECT_TRUE(ctx.Done()) << "Wait ends the context";
}

TEST(Picker, ASuccessWinsOverAnEarlierFailureWhichStaysReported) {
  auto [p, ctx] = Picker<int>::WithTimeout(Context::Background(), 1h);
  p.Go([]() -> Task<core::Result<int>> { co_return Fail("refused"); });
  p.Go([p]() -> Task<core::Result<int>> {
    co_await afterFirstError(p);
    co_return 42;
  });
  EXPECT_EQ(RunSync(p.Wait()), 42);
  ASSERT_TRUE(p.Error().has_value());
  EXPECT_EQ(p.Error()->Message(), "refused");
}

TEST(Picker, TheFirstSuccessWinsEvenWhenEmptyAndCancelsTheOthers) {
  auto [p, ctx] = Picker<std::string>::WithTimeout(Context::Background(), 1h);
  p.Go([]() -> Task<core::Result<std::string>> { co_return std::string(); });
  // Ends only with the context: were the first task's default value not taken as a success, this
  // one would sit until the timeout and "late" would win.
  p.Go([c = ctx]() -> Task<core::Result<std::string>> {
    (void)co_await c.Wait();  // ends when the first success cancels the context
    co_return std::string("late");
  });
  EXPECT_EQ(RunSync(p.Wait()), "");
  EXPECT_FALSE(p.Error().has_value());
  EXPECT_TRUE(ctx.Err() && *ctx.Err() == errors::ErrCanceled);
}

TEST(Picker, TheTimeoutEndsTheContextButWaitWaitsForEveryTask) {
  auto [p, ctx] = Picker<int>::WithTimeout(Context::Background(), 30ms);
  for (int i = 0; i < 2; ++i) {
    p.Go([c = ctx]() -> Task<core::Result<int>> {
      (void)co_await c.Wait();
      co_return Fail(*c.Err());
    });
  }
  task::Event release;
  p.Go([release]() -> Task<core::Result<int>> {
    (void)co_await release.Wait();  // ignores the context
    co_return Fail("ignored the context");
  });
  task::Event waited;
  int got = -1;
  // The handle, pointer and event are parameters, not captures: the coroutine frame keeps its own
  // copies, while the lambda object is gone after this statement.
  task::Spawn([](Picker<int> p, int* out, task::Event w) -> Task<void> {
    *out = co_await p.Wait();
    w.Set();
  }(p, &got, waited));
  (void)RunSync(ctx.Wait());
  // Gives a Wait that wrongly ended with the context time to set the event.
  std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(waited.IsSet()) << "the task that ignores the context keeps Wait waiting";
  release.Set();
  // Orders the write of got before the read below.
  waited.WaitBlocking();
  EXPECT_EQ(got, 0);
  ASSERT_TRUE(p.Error().has_value());
  EXPECT_TRUE(*p.Error() == errors::ErrDeadlineExceeded);
}

}  // namespace
}  // namespace core::common::picker
