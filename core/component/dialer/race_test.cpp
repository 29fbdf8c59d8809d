#include "core/component/dialer/race.hpp"

#include <gtest/gtest.h>

#include "core/common/net/pipe.hpp"
#include "core/common/task/event.hpp"

namespace core::component::dialer {
namespace {

namespace net = common::net;
namespace task = common::task;
using std::chrono::hours;
using std::chrono::milliseconds;

// One end of a pipe that a racer hands out, and the far end the test keeps to see it closed.
struct Leg {
  ConnPtr near, far;
  Leg() { std::tie(near, far) = net::Pipe(); }
  // True when near was closed: the far end reads the end of the stream.
  bool Closed() const {
    return task::RunSync([](ConnPtr far) -> Task<bool> {
      auto [ctx, cancel] = Context::WithTimeout(Context::Background(), std::chrono::seconds(10));
      uint8_t b[1];
      auto r = co_await task::WithContext(ctx, far->Read(b));
      cancel();
      co_return !r && r.error() == common::errors::ErrEOF;
    }(far));
  }
};

// Succeeds with leg once gate is set (at once without a gate).
racer succeeds(const Leg& leg, std::shared_ptr<task::Event> gate = nullptr,
               std::shared_ptr<task::Event> done = nullptr) {
  return [conn = leg.near, gate, done](Context) -> Task<Result<ConnPtr>> {
    if (gate) co_await gate->Wait();
    if (done) done->Set();
    co_return conn;
  };
}

racer fails(std::string message) {
  return [message](Context) -> Task<Result<ConnPtr>> { co_return Fail(Error(message)); };
}

// Never finishes before its context ends.
racer pending() {
  return [](Context ctx) -> Task<Result<ConnPtr>> {
    (void)co_await ctx.Wait();
    co_return Fail(Error("gave up"));
  };
}

// Finishes, with a failure, only once gate is set, whatever its context does.
racer stuck(std::shared_ptr<task::Event> gate) {
  return [gate](Context) -> Task<Result<ConnPtr>> {
    (void)co_await gate->Wait();
    co_return Fail(Error("gave up late"));
  };
}

Result<ConnPtr> race(racer v4, racer v6, int prefer, milliseconds hold, Context ctx = Context::Background()) {
  return task::RunSync(dualStackRace(ctx, std::move(v4), std::move(v6), prefer, hold));
}

TEST(DualStackRace, PreferredFamilyWinsOverAHeldConnectionOfTheOther) {
  Leg v4, v6;
  auto v6Done = std::make_shared<task::Event>();
  // IPv6 succeeds first; IPv4 succeeds after it, well before any tick.
  auto r = race(succeeds(v4, v6Done), succeeds(v6, nullptr, v6Done), 4, hours(1));
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(*r, v4.near);
  EXPECT_TRUE(v6.Closed()) << "the held connection of the other family is closed";
}

TEST(DualStackRace, HeldConnectionIsReturnedAtTheTick) {
  Leg v6;
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  auto r = race(pending(), succeeds(v6), 4, milliseconds(1), ctx);
  cancel();
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(*r, v6.near);
}

TEST(DualStackRace, HeldConnectionIsReturnedAfterThePreferredFamilyFailed) {
  // A host with only IPv6 addresses dialed with IPv4 preferred: the IPv4 racer has no address.
  Leg v6;
  auto r = race(fails("no ip address"), succeeds(v6), 4, milliseconds(1));
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(*r, v6.near);
}

TEST(DualStackRace, WithoutPreferenceTheFirstSuccessWinsAndALateOneIsClosed) {
  Leg v4, v6;
  auto gate = std::make_shared<task::Event>();
  auto r = race(succeeds(v4), succeeds(v6, gate), 0, hours(1));
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, v4.near);
  gate->Set();  // the IPv6 racer finishes after the race has returned
  EXPECT_TRUE(v6.Closed());
}

TEST(DualStackRace, BothFamiliesFailingReportThePreferredFamilysError) {
  // Whichever family fails last, the preferred one's error is the one reported; the other fails
  // first in half of the cases (it finishes only once the preferred one has).
  const struct {
    int prefer;
    const char* want;
  } cases[] = {{4, "v4 refused"}, {6, "v6 refused"}, {0, "v4 refused"}};
  for (const auto& c : cases) {
    for (bool preferredFirst : {true, false}) {
      auto firstDone = std::make_shared<task::Event>();
      auto failsAfter = [firstDone](std::string message, bool first) -> racer {
        return [=](Context) -> Task<Result<ConnPtr>> {
          if (first) {
            firstDone->Set();
          } else {
            (void)co_await firstDone->Wait();
          }
          co_return Fail(Error(message));
        };
      };
      const bool v4First = (c.prefer != 6) == preferredFirst;
      auto r = race(failsAfter("v4 refused", v4First), failsAfter("v6 refused", !v4First), c.prefer, hours(1));
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().Message(), std::string("dual stack connect failed: ") + c.want)
          << "prefer " << c.prefer << (preferredFirst ? ", preferred first" : ", preferred last");
    }
  }
}

TEST(DualStackRace, ContextEndHandsOutTheHeldConnectionOrTheError) {
  {
    Leg v6;
    auto [ctx, cancel] = Context::WithCancel(Context::Background());
    auto v6Done = std::make_shared<task::Event>();
    // The IPv4 racer cancels the race once IPv6 has succeeded (and has had ample time to hand
    // its connection in).
    racer v4 = [v6Done, cancel](Context c) -> Task<Result<ConnPtr>> {
      (void)co_await v6Done->Wait();
      (void)co_await task::Sleep(Context::Background(), milliseconds(200));
      cancel();
      (void)co_await c.Wait();
      co_return Fail(Error("gave up"));
    };
    auto r = race(v4, succeeds(v6, nullptr, v6Done), 4, hours(1), ctx);
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_EQ(*r, v6.near);
  }
  {
    // No attempt has failed when the deadline passes: the race reports the time-out itself.
    auto gate = std::make_shared<task::Event>();
    auto [ctx, cancel] = Context::WithTimeout(Context::Background(), milliseconds(20));
    auto r = race(stuck(gate), stuck(gate), 0, hours(1), ctx);
    cancel();
    gate->Set();
    ASSERT_FALSE(r);
    EXPECT_TRUE(common::errors::IsTimeout(r.error())) << r.error().Message();
    EXPECT_EQ(r.error().Message(), "i/o timeout");
  }
  {
    auto [ctx, cancel] = Context::WithCancel(Context::Background());
    racer v4 = [cancel](Context c) -> Task<Result<ConnPtr>> {
      cancel();
      (void)co_await c.Wait();
      co_return Fail(Error("v4 gave up"));
    };
    auto r = race(v4, pending(), 0, hours(1), ctx);
    ASSERT_FALSE(r);
    // Whichever came first: the failure that was reported, or the cancellation itself.
    const auto& m = r.error().Message();
    EXPECT_TRUE(m.starts_with("dual stack connect failed: ") || r.error() == common::errors::ErrCanceled) << m;
  }
}

TEST(Sortation, SplitsByFamilyInOrderAndUnmapsIPv4) {
  std::vector<IP> in;
  for (const char* s : {"2001:db8::1", "192.0.2.1", "::ffff:192.0.2.2", "2001:db8::2", "192.0.2.3"}) {
    in.push_back(*net::ParseIP(s));
  }
  auto [v4, v6] = sortationAddr(in);
  std::vector<std::string> four, six;
  for (const auto& a : v4) four.push_back(a.to_string());
  for (const auto& a : v6) six.push_back(a.to_string());
  EXPECT_EQ(four, (std::vector<std::string>{"192.0.2.1", "192.0.2.2", "192.0.2.3"}));
  EXPECT_EQ(six, (std::vector<std::string>{"2001:db8::1", "2001:db8::2"}));
}

TEST(RaceBox, ResultsHandedInAfterTheEndAreClosed) {
  Leg waiting, late;
  raceBox box(2);
  box.Report(dialResult{std::nullopt, waiting.near, std::nullopt, true});
  box.End();
  box.Report(dialResult{std::nullopt, late.near, std::nullopt, true});
  EXPECT_TRUE(waiting.Closed());
  EXPECT_TRUE(late.Closed());
  dialResult d;
  EXPECT_FALSE(box.TryPop(d));
}

}  // namespace
}  // namespace core::component::dialer
