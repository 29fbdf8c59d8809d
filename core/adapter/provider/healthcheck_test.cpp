/*
 * Runs health checks against fake proxies that count their tests and can be held in the middle of
 * one. Tests about time install a fake clock and move it by hand; those that follow background
 * tasks poll in real time or wait for an event. Together they cover lazy skipping, sharing of
 * passes, the limit on parallel tests, the periodic loop and its end, and the fixed-list provider
 * that owns a check.
 */
#include "core/adapter/provider/healthcheck.hpp"

#include <gtest/gtest.h>

#include <boost/json/serialize.hpp>
#include <thread>

#include "core/adapter/provider/compatible.hpp"
#include "testing/fake_proxy.hpp"

namespace core::adapter::provider {
namespace {

using common::task::Event;
using common::task::RunSync;
using testing_support::FakeProxy;
using namespace std::chrono_literals;

std::vector<std::shared_ptr<FakeProxy>> fakes(int n) {
  std::vector<std::shared_ptr<FakeProxy>> out;
  for (int i = 0; i < n; ++i) out.push_back(std::make_shared<FakeProxy>("p" + std::to_string(i)));
  return out;
}
// Gives the check the same objects under the interface pointer, so a test can keep steering and
// counting through its own FakeProxy pointers.
std::vector<ProxyPtr> list(const std::vector<std::shared_ptr<FakeProxy>>& ms) { return {ms.begin(), ms.end()}; }

// Polls for up to about 5 seconds of real time (1000 sleeps of 5 ms), whatever the fake clock
// says. The last call catches a condition that became true during the final sleep.
template <class F>
bool waitFor(F pred) {
  for (int i = 0; i < 1000 && !pred(); ++i) std::this_thread::sleep_for(5ms);
  return pred();
}

TEST(HealthCheck, LazyPassSkipsWhenUnusedForAWholeInterval) {
  common::clock::FakeClock clock;
  common::clock::ScopedClock use(clock);
  auto ps = fakes(1);
  auto hc = NewHealthCheck(list(ps), "http://x/", 600, true);
  EXPECT_FALSE(RunSync(hc->lazyCheck())) << "never touched";
  hc->touch();
  clock.Advance(600s);
  // The limit itself counts as unused: 600 seconds since the touch skips the pass, 599 lets it
  // run.
  EXPECT_FALSE(RunSync(hc->lazyCheck()));
  EXPECT_EQ(ps[0]->Tests(), 0);
  hc->touch();
  clock.Advance(599s);
  EXPECT_TRUE(RunSync(hc->lazyCheck()));
  EXPECT_EQ(ps[0]->Tests(), 1);

  // A separate check has its own one-second window, so it tests again although the clock has not
  // moved, and without lazy it needs no touch.
  auto eager = NewHealthCheck(list(ps), "http://x/", 600, false);
  EXPECT_TRUE(RunSync(eager->lazyCheck()));
  EXPECT_EQ(ps[0]->Tests(), 2);
}

TEST(HealthCheck, ChecksShareOneRunAndItsSecond) {
  common::clock::FakeClock clock;
  common::clock::ScopedClock use(clock);
  auto ps = fakes(1);
  Event gate;
  // The gate has to be in place before the check starts, or the test could finish before a second
  // caller arrives.
  ps[0]->HoldTests(gate);
  auto hc = NewHealthCheck(list(ps), "http://x/", 0, false);
  Event firstDone, secondDone;
  // Both arguments are taken by value, so the coroutine keeps its own copies for as long as it
  // runs. Copies of an Event share one state, which lets the test see the Set().
  auto run = [](HealthCheckPtr hc, Event done) -> common::task::Task<void> {
    co_await hc->check();
    done.Set();
  };
  common::task::Spawn(run(hc, firstDone));
  // The second check is started only once the first is known to be inside its test; otherwise it
  // might be the one that starts the pass.
  ASSERT_TRUE(waitFor([&] { return ps[0]->Tests() == 1; }));
  common::task::Spawn(run(hc, secondDone));
  std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(secondDone.IsSet()) << "a check during a run waits for it";
  gate.Set();
  firstDone.WaitBlocking();
  secondDone.WaitBlocking();
  EXPECT_EQ(ps[0]->Tests(), 1);

  clock.Advance(500ms);
  RunSync(hc->check());
  EXPECT_EQ(ps[0]->Tests(), 1) << "within a second of the last run's start";
  // 500 ms + 1 s = 1.5 s since the pass began, so the window has closed and a new pass runs.
  clock.Advance(1s);
  RunSync(hc->check());
  EXPECT_EQ(ps[0]->Tests(), 2);
}

TEST(HealthCheck, AtMostTenTestsAtOnce) {
  auto ps = fakes(25);
  Event gate;
  for (auto& p : ps) p->HoldTests(gate);
  // The peak is shared by all fakes, so what earlier tests left there is cleared first.
  FakeProxy::MaxRunning() = 0;
  auto hc = NewHealthCheck(list(ps), "http://x/", 0, false);
  Event done;
  // The lambda object is gone after this statement while its coroutine may still run, so
  // everything it needs is passed as an argument and nothing is captured.
  common::task::Spawn([](HealthCheckPtr hc, Event done) -> common::task::Task<void> {
    co_await hc->check();
    done.Set();
  }(hc, done));
  ASSERT_TRUE(waitFor([&] { return FakeProxy::Running().load() == 10; }));
  // Leaves time for an eleventh test to start if the limit did not hold. With 25 proxies, 15 are
  // still waiting here.
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(FakeProxy::Running().load(), 10);
  gate.Set();
  done.WaitBlocking();
  EXPECT_EQ(FakeProxy::MaxRunning().load(), 10);
  for (auto& p : ps) EXPECT_EQ(p->Tests(), 1);
}

TEST(HealthCheck, AFailedTestMarksOnlyThatProxyDead) {
  auto ps = fakes(2);
  ps[1]->SetTestResult(std::nullopt);
  auto hc = NewHealthCheck(list(ps), "http://x/", 0, false);
  RunSync(hc->check());
  EXPECT_TRUE(ps[0]->Alive());
  EXPECT_FALSE(ps[1]->Alive());
  // A failed test is recorded as a delay of 65535, not as the previous value or 0.
  EXPECT_EQ(ps[1]->LastDelay(), 65535);
}

// Without a URL there is nothing to measure: a requested check leaves every proxy as it was
// instead of marking all of them dead.
TEST(HealthCheck, EmptyUrlTestsNothing) {
  auto ps = fakes(3);
  ps[0]->SetDelay(50);
  auto hc = NewHealthCheck(list(ps), "", 0, true);
  // The check is lazy and untouched, but a requested check does not look at that; the empty URL
  // alone stops it.
  RunSync(hc->check());
  for (auto& p : ps) {
    EXPECT_EQ(p->Tests(), 0);
    EXPECT_TRUE(p->Alive());
  }
  EXPECT_EQ(ps[0]->LastDelay(), 50);
}

TEST(HealthCheck, SetProxyReplacesTheList) {
  auto a = fakes(1), b = fakes(2);
  auto hc = NewHealthCheck(list(a), "http://x/", 0, false);
  hc->setProxy(list(b));
  // A pass loads the list when it starts, so this one sees only the new proxies.
  RunSync(hc->check());
  EXPECT_EQ(a[0]->Tests(), 0);
  EXPECT_EQ(b[1]->Tests(), 1);
}

// A negative interval becomes 0, which turns the automatic check off. The largest int64 is cut to
// 9223372036 seconds, because the same period in nanoseconds must still fit in an int64.
TEST(HealthCheck, IntervalsATimerCannotCount) {
  EXPECT_FALSE(NewHealthCheck({}, "u", -5, true)->Auto());
  EXPECT_EQ(NewHealthCheck({}, "u", -5, true)->interval(), 0u);
  auto huge = NewHealthCheck({}, "u", std::numeric_limits<int64_t>::max(), true);
  EXPECT_TRUE(huge->Auto());
  EXPECT_EQ(huge->interval(), static_cast<uint64_t>(std::numeric_limits<int64_t>::max() / 1'000'000'000));
}

TEST(HealthCheck, TheLoopTestsAfterItsFirstDelayAndThenEveryInterval) {
  common::clock::FakeClock clock;
  clock.DriveSleeps();
  common::clock::ScopedClock use(clock);
  auto ps = fakes(1);
  auto hc = NewHealthCheck(list(ps), "http://x/", 600, false);
  common::task::Spawn(hc->process());
  // Both sleeps have to be registered before time moves, since each deadline is counted from the
  // moment its coroutine reads the clock.
  ASSERT_TRUE(clock.WaitForSleepers(2)) << "the first pass and the ticker wait";
  clock.Advance(29s);
  EXPECT_EQ(ps[0]->Tests(), 0);
  clock.Advance(1s);
  ASSERT_TRUE(waitFor([&] { return ps[0]->Tests() == 1; })) << "the first pass, 30 s after the start";
  // A check joins a pass under way (or comes within its window): once it returns the first pass
  // is over, and the tick cannot join it instead of testing anew.
  RunSync(hc->check());
  EXPECT_EQ(ps[0]->Tests(), 1);
  // 29 + 1 + 570 = 600 seconds: the ticker counts from the start of the loop, not from the first
  // pass.
  clock.Advance(570s);
  ASSERT_TRUE(waitFor([&] { return ps[0]->Tests() == 2; })) << "the first tick, one interval after the start";
  // The first pass has ended for good, so only the ticker is left. It sleeps again only after its
  // own pass is over, and its next deadline is 1200 seconds after the start.
  ASSERT_TRUE(clock.WaitForSleepers(1));
  clock.Advance(599s);
  EXPECT_EQ(ps[0]->Tests(), 2) << "the next tick is a whole interval later";
  clock.Advance(1s);
  ASSERT_TRUE(waitFor([&] { return ps[0]->Tests() == 3; }));
  hc->close();
  EXPECT_TRUE(clock.WaitForSleepers(0)) << "close ends the loop";
}

TEST(HealthCheck, CloseEndsTheLoopAndNeverBlocks) {
  NewHealthCheck({}, "u", 0, true)->close();  // no loop
  auto hc = NewHealthCheck(list(fakes(1)), "http://x/", 600, false);
  std::weak_ptr<HealthCheck> weak = hc;
  // process() takes its own reference when it is called, so the reset below does not destroy the
  // check under the loop.
  common::task::Spawn(hc->process());
  // The loop may not have reached its first sleep yet; a cancelled context ends it in either case.
  hc->close();
  hc.reset();
  EXPECT_TRUE(waitFor([&] { return weak.expired(); })) << "the loop let go of the check";
}

TEST(CompatibleProvider, FixedList) {
  auto empty = NewCompatibleProvider("g", {}, NewHealthCheck({}, "", 0, true));
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().Message(), "provider need one proxy at least");

  auto ps = fakes(2);
  auto pd = *NewCompatibleProvider("g", list(ps), NewHealthCheck(list(ps), "http://x/", 0, true));
  EXPECT_EQ(pd->Version(), 0u);
  EXPECT_TRUE(RunSync(pd->Initial()));
  EXPECT_TRUE(RunSync(pd->Update()));
  EXPECT_EQ(pd->Version(), 0u);
  EXPECT_EQ(pd->Proxies().size(), 2u);
  EXPECT_EQ(pd->VehicleType(), constant::provider::VehicleType::Compatible);
  // The text is compared whole, so the order in which the keys are inserted is part of what is
  // tested.
  EXPECT_EQ(boost::json::serialize(pd->MarshalJSON()),
            R"({"name":"g","proxies":[{"name":"p0","type":"Socks5"},{"name":"p1","type":"Socks5"}],)"
            R"("type":"Proxy","vehicleType":"Compatible"})");
  pd->Touch();
  EXPECT_GT(pd->healthCheck()->lastTouch(), 0);
  // A requested check runs although the interval is 0, which only turns off the periodic one.
  RunSync(pd->HealthCheck());
  EXPECT_EQ(ps[0]->Tests(), 1);
}

TEST(CompatibleProvider, LettingGoStopsItsHealthCheck) {
  common::clock::FakeClock clock;
  clock.DriveSleeps();
  common::clock::ScopedClock use(clock);
  auto ps = fakes(1);
  std::weak_ptr<HealthCheck> weak;
  {
    auto pd = *NewCompatibleProvider("g", list(ps), NewHealthCheck(list(ps), "http://x/", 300, true));
    weak = pd->healthCheck();
    // Waits until the ticker and the first pass are both asleep, so that leaving the scope has to
    // end a loop that is really running.
    ASSERT_TRUE(clock.WaitForSleepers(2)) << "the loop has started";
  }
  // The weak pointer expires only when both coroutines have dropped their references, which shows
  // that the provider's destructor closed the check.
  EXPECT_TRUE(waitFor([&] { return weak.expired(); }));
  EXPECT_TRUE(clock.WaitForSleepers(0));
}

}  // namespace
}  // namespace core::adapter::provider
