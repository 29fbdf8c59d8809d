/*
 * Tests a pool of plain ints, so which object came back, and in what order objects were evicted,
 * can be read off as numbers. A harness supplies the factory and the eviction function and logs
 * what each receives; the tests then put, get and drop handles and compare the log. Age tests step
 * a fake clock instead of sleeping.
 */
#include "core/component/pool/pool.hpp"

#include <mutex>
#include <vector>

#include <gtest/gtest.h>

namespace core::component::pool {
namespace {

using namespace std::chrono_literals;
namespace task = common::task;

// Objects are numbers; the factory hands out 100, 101, ... and records its context.
struct Harness {
  std::mutex mu;
  std::vector<int> evicted;
  int made = 100;
  std::optional<Context> factoryCtx;

  // Both lambdas capture this, and eviction also runs when the last handle goes, so the harness
  // must be declared before the pool and outlive it. WithEvict is appended last and so replaces
  // one passed in options.
  Pool<int> make(std::vector<Option<int>> options = {}) {
    options.push_back(WithEvict<int>([this](int v) {
      std::lock_guard lock(mu);
      evicted.push_back(v);
    }));
    return New<int>(
        [this](Context ctx) -> Task<Result<int>> {
          factoryCtx = ctx;
          co_return made++;
        },
        std::move(options));
  }
};

int get(const Pool<int>& p) {
  auto r = task::RunSync(p.Get());
  EXPECT_TRUE(r);
  return r.value_or(-1);
}

TEST(Pool, EmptyPoolCallsTheFactoryWithABackgroundContext) {
  Harness h;
  auto p = h.make();
  EXPECT_EQ(get(p), 100);
  ASSERT_TRUE(h.factoryCtx);
  EXPECT_FALSE(h.factoryCtx->Done());
  EXPECT_FALSE(h.factoryCtx->Deadline());
  // 7 never came from the factory: the pool takes whatever it is given.
  p.Put(7);
  EXPECT_EQ(get(p), 7);    // reused
  EXPECT_EQ(get(p), 101);  // empty again
}

TEST(Pool, GetContextHandsItsContextToTheFactory) {
  Harness h;
  auto p = h.make();
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), 1h);
  auto r = task::RunSync(p.GetContext(ctx));
  ASSERT_TRUE(r);
  ASSERT_TRUE(h.factoryCtx && h.factoryCtx->Deadline());
  EXPECT_EQ(*h.factoryCtx->Deadline(), *ctx.Deadline());
  cancel();
}

TEST(Pool, AgeCountsWholeMillisecondsSinceTheLastPut) {
  common::clock::FakeClock clock;
  common::clock::ScopedClock use(clock);
  Harness h;
  auto p = h.make({WithAge<int>(15000)});

  p.Put(1);
  // The cast to milliseconds truncates 15000.9 to 15000, and 15000 > 15000 is false.
  clock.Advance(15000900us);  // 15000.9 ms: not greater than 15000 whole milliseconds
  EXPECT_EQ(get(p), 1);
  EXPECT_TRUE(h.evicted.empty());

  // A new put stamps a new time, so the earlier wait no longer counts.
  p.Put(1);
  clock.Advance(1ms);
  p.Put(2);
  clock.Advance(15000ms);  // 1 is 15001 ms idle, 2 is 15000 ms idle
  EXPECT_EQ(get(p), 2);
  EXPECT_EQ(h.evicted, std::vector<int>{1});

  p.Put(3);
  clock.Advance(20s);
  // Still 100, because both earlier gets were served from the pool.
  EXPECT_EQ(get(p), 100);  // the only idle object was too old: a new one is made
  EXPECT_EQ(h.evicted, (std::vector<int>{1, 3}));
}

TEST(Pool, NoAgeLimitByDefault) {
  common::clock::FakeClock clock;
  common::clock::ScopedClock use(clock);
  Harness h;
  auto p = h.make();
  p.Put(5);
  clock.Advance(24h);
  EXPECT_EQ(get(p), 5);
}

TEST(Pool, PutBeyondCapacityEvictsAtOnce) {
  Harness h;
  auto p = h.make();  // capacity 10
  // 0 to 9 fill the ten places; 10 finds the size no longer below capacity.
  for (int i = 0; i < 11; ++i) p.Put(i);
  EXPECT_EQ(h.evicted, std::vector<int>{10});
  for (int i = 0; i < 10; ++i) EXPECT_EQ(get(p), i);  // oldest first

  Harness small;
  auto q = small.make({WithSize<int>(2)});
  q.Put(1);
  q.Put(2);
  q.Put(3);
  EXPECT_EQ(small.evicted, std::vector<int>{3});
}

TEST(Pool, DroppingTheLastHandleEvictsWhatIsIdle) {
  Harness h;
  {
    auto p = h.make();
    auto copy = p;
    p.Put(1);
    p.Put(2);
    copy.Put(3);
    { auto gone = std::move(p); }
    EXPECT_TRUE(h.evicted.empty());  // a copy still holds the pool
  }
  // The clean-up takes from the front, hence the order of the puts.
  EXPECT_EQ(h.evicted, (std::vector<int>{1, 2, 3}));
}

TEST(Pool, FactoryErrorIsReturned) {
  auto p = New<int>([](Context) -> Task<Result<int>> { co_return Fail("dial failed"); });
  auto r = task::RunSync(p.Get());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "dial failed");
}

}  // namespace
}  // namespace core::component::pool
