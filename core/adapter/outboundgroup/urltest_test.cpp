/*
 * Checks which of three fake proxies a url-test group picks as their recorded delays, their
 * liveness and the clock change. The fixture runs on a fake clock, so a choice is reused until the
 * test moves time on by 10 seconds. Reading Now() may itself run the comparison and store its
 * result, so within a step the delays are set before it is read.
 */
#include "core/adapter/outboundgroup/urltest.hpp"

#include <gtest/gtest.h>

#include <boost/json/serialize.hpp>

#include "testing/fake_proxy.hpp"

namespace core::adapter::outboundgroup {
namespace {

using testing_support::FakeProvider;
using testing_support::FakeProxy;
using namespace std::chrono_literals;

// The order of the fields matters: the clock exists before the scope that installs it and is
// destroyed after it, and the proxies exist before the provider that lists them.
struct Fixture {
  common::clock::FakeClock clock;
  common::clock::ScopedClock use{clock};
  std::shared_ptr<FakeProxy> a = std::make_shared<FakeProxy>("A"), b = std::make_shared<FakeProxy>("B"),
                             c = std::make_shared<FakeProxy>("C");
  std::shared_ptr<FakeProvider> pd = std::make_shared<FakeProvider>("p", std::vector<ProxyPtr>{a, b, c});

  std::shared_ptr<URLTest> group(uint16_t tolerance, bool disableUDP = false) {
    GroupCommonOption o;
    o.Name = "u";
    o.DisableUDP = disableUDP;
    return *NewURLTest(o, {pd}, {urlTestWithTolerance(tolerance)});
  }
  // The next choice may run.
  void NextWindow() { clock.Advance(10s); }
};

TEST(URLTestGroup, NewGroupWithoutDelaysUsesItsFirstMember) {
  Fixture f;
  auto g = f.group(0);
  EXPECT_EQ(g->Now(), "A");
  EXPECT_EQ(boost::json::serialize(g->MarshalJSON()), R"({"all":["A","B","C"],"now":"A","type":"URLTest"})");
}

TEST(URLTestGroup, SwitchesOnlyPastTheTolerance) {
  Fixture f;
  auto g = f.group(150);
  f.a->SetDelay(300);
  f.b->SetDelay(200);
  f.c->SetDelay(400);
  EXPECT_EQ(g->Now(), "B");
  f.NextWindow();
  f.a->SetDelay(100);  // 100 ms faster: within the tolerance
  EXPECT_EQ(g->Now(), "B");
  f.NextWindow();
  f.c->SetDelay(40);  // 160 ms faster: past it
  EXPECT_EQ(g->Now(), "C");
  f.NextWindow();
  f.a->SetDelay(30);  // the member in first place is treated like any other
  // A leads by 40 - 30 = 10 ms, which is within 150, so C stays.
  EXPECT_EQ(g->Now(), "C");
}

TEST(URLTestGroup, AnAbsentOrDeadMemberIsReplacedWithinTheTolerance) {
  Fixture f;
  auto g = f.group(150);
  f.a->SetDelay(100);
  f.b->SetDelay(90);
  f.c->SetDelay(500);
  EXPECT_EQ(g->Now(), "B");
  f.NextWindow();
  f.b->SetAlive(false);
  // A dead member gets no tolerance: A at 100 is chosen as the fastest of those alive, ahead of C
  // at 500.
  EXPECT_EQ(g->Now(), "A");
  f.NextWindow();
  f.pd->Set({f.c, f.b});
  f.b->SetDelay(95);
  EXPECT_EQ(g->Now(), "B") << "A left the members";
}

TEST(URLTestGroup, NoneAliveGivesTheFirstAndEqualDelaysTheEarlier) {
  Fixture f;
  auto g = f.group(0);
  f.a->SetAlive(false);
  f.b->SetAlive(false);
  f.c->SetAlive(false);
  EXPECT_EQ(g->Now(), "A");
  f.NextWindow();
  f.a->SetAlive(false);
  f.b->SetDelay(50);
  f.c->SetDelay(50);
  EXPECT_EQ(g->Now(), "B");
}

TEST(URLTestGroup, TheChoiceHoldsForTenSeconds) {
  Fixture f;
  auto g = f.group(0);
  f.a->SetDelay(100);
  f.b->SetDelay(200);
  EXPECT_EQ(g->Now(), "A");
  f.b->SetDelay(10);
  f.clock.Advance(9s);
  EXPECT_EQ(g->Now(), "A");
  // Only 9 seconds have passed, so the next call reuses the choice; the count taken here isolates
  // the touch made by that call.
  const int touches = f.pd->Touches();
  g->fast(true);
  EXPECT_EQ(f.pd->Touches(), touches + 1) << "a shared choice still touches when asked";
  f.clock.Advance(1s);
  // 9 + 1 = 10 seconds after the comparison began the window is over, and B at 10 beats A at 100.
  EXPECT_EQ(g->Now(), "B");
}

TEST(URLTestGroup, DisableUdp) {
  Fixture f;
  f.a->SetUDP(true);
  EXPECT_TRUE(f.group(0)->SupportUDP());
  EXPECT_FALSE(f.group(0, true)->SupportUDP());
}

}  // namespace
}  // namespace core::adapter::outboundgroup
