// Brutal's window from the RTT and the acknowledgement rate, the rate's four one-second slots
// and its floor, and the pacer's burst, budget and wait.
#include "core/transport/hysteria/congestion/brutal.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace core::transport::hysteria::congestion {
namespace {

using namespace std::chrono_literals;

struct FixedRTT final : quic::RTTStats {
  quic::RTT smoothed{}, latest{};
  quic::RTT SmoothedRTT() const override { return smoothed; }
  quic::RTT MinRTT() const override { return latest; }
  quic::RTT LatestRTT() const override { return latest; }
};

// A clock the test moves by hand, far from the zero time point.
struct ManualClock {
  Time now = Time{} + 1'000'000s;
  BrutalSender::Clock fn() {
    return [this] { return now; };
  }
};

TEST(Brutal, WindowFromRateRTTAndAckRate) {
  struct Case {
    int64_t bps;
    quic::RTT smoothed, latest;
    int acks, losses;
    int64_t window;
  };
  const std::vector<Case> cases = {
      {12'500'000, 0ms, 0ms, 0, 0, 10240},           // no sample yet, whatever the rate
      {1, 0ms, 0ms, 0, 0, 10240},                    //
      {12'500'000, 100ms, 80ms, 0, 0, 1'875'000},    // the larger of the two RTTs
      {12'500'000, 80ms, 100ms, 0, 0, 1'875'000},    //
      {12'500'000, 100ms, 80ms, 90, 10, 2'083'333},  // divided by 0.9
      {12'500'000, 100ms, 80ms, 60, 40, 2'343'750},  // 0.6 is floored at 0.8
      {12'500'000, 100ms, 80ms, 5, 40, 1'875'000},   // under 50 samples: no loss counted
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.bps << " " << c.acks << "/" << c.losses);
    ManualClock clock;
    BrutalSender b(c.bps, clock.fn());
    FixedRTT rtt;
    rtt.smoothed = c.smoothed;
    rtt.latest = c.latest;
    b.SetRTTStatsProvider(&rtt);
    for (int i = 0; i < c.acks; ++i) b.OnPacketAcked(i, 1200, 0, clock.now);
    for (int i = 0; i < c.losses; ++i) b.OnPacketLost(i, 1200, 0);
    EXPECT_EQ(b.GetCongestionWindow(), c.window);
    EXPECT_EQ(b.CanSend(c.window - 1), true);
    EXPECT_EQ(b.CanSend(c.window), false);
  }
}

TEST(Brutal, AckRateFloorAndPacingBandwidth) {
  struct Case {
    int acks, losses;
    double rate;
    int64_t pacing;
  };
  const std::vector<Case> cases = {
      {0, 0, 1.0, 12'500'000},   {10, 39, 1.0, 12'500'000}, {90, 10, 0.9, 13'888'888},
      {60, 40, 0.8, 15'625'000}, {1, 99, 0.8, 15'625'000},  {100, 0, 1.0, 12'500'000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.acks << "/" << c.losses);
    ManualClock clock;
    BrutalSender b(12'500'000, clock.fn());
    for (int i = 0; i < c.acks; ++i) b.OnPacketAcked(i, 1200, 0, clock.now);
    for (int i = 0; i < c.losses; ++i) b.OnPacketLost(i, 1200, 0);
    EXPECT_DOUBLE_EQ(b.AckRate(), c.rate);
    EXPECT_EQ(b.PacingBandwidth(), c.pacing);
  }
}

TEST(Brutal, SlotsOlderThanFourSecondsAndReusedSlotsDropOut) {
  ManualClock clock;
  BrutalSender b(1'000'000, clock.fn());
  // 60 losses at second t, then acknowledgements only.
  for (int i = 0; i < 60; ++i) b.OnPacketLost(i, 1200, 0);
  EXPECT_DOUBLE_EQ(b.AckRate(), 0.8);
  // Three seconds on (another slot) the losses still count ...
  clock.now += 3s;
  for (int i = 0; i < 240; ++i) b.OnPacketAcked(i, 1200, 0, clock.now);
  EXPECT_DOUBLE_EQ(b.AckRate(), 0.8);  // 240 / 300
  // ... five seconds on their slot lies outside the sums: only the acknowledgements remain.
  clock.now += 2s;
  b.OnPacketAcked(0, 1200, 0, clock.now);
  EXPECT_DOUBLE_EQ(b.AckRate(), 1.0);

  // Second s and s + 4 share a slot: the new second starts the slot afresh.
  ManualClock c2;
  BrutalSender r(1'000'000, c2.fn());
  for (int i = 0; i < 100; ++i) r.OnPacketLost(i, 1200, 0);
  c2.now += 8s;  // same slot, two rounds on: the losses are gone, not added to
  for (int i = 0; i < 49; ++i) r.OnPacketLost(i, 1200, 0);
  EXPECT_DOUBLE_EQ(r.AckRate(), 1.0);
}

TEST(Brutal, ConstantAnswersAndDatagramSize) {
  BrutalSender b(1'000'000);
  EXPECT_FALSE(b.InSlowStart());
  EXPECT_FALSE(b.InRecovery());
  b.MaybeExitSlowStart();
  b.OnRetransmissionTimeout(true);
  EXPECT_EQ(b.GetCongestionWindow(), 10240);
  EXPECT_FALSE(b.InRecovery());
  // A fresh sender may send at once: the pacer holds a full burst.
  EXPECT_TRUE(b.HasPacingBudget());
  EXPECT_EQ(b.TimeUntilSend(0), Time{});
}

TEST(BrutalPacer, BurstBudgetAndWait) {
  int64_t bw = 1'000'000;  // bytes per second
  pacer p([&] { return bw; });
  const Time t0 = Time{} + 100s;
  // Unsent: the burst is the larger of 2 ms at the rate (2000) and ten datagrams.
  EXPECT_EQ(p.Budget(t0), 12520);
  bw = 10'000'000'000;  // 2 ms at 10 GB/s: 20 MB
  EXPECT_EQ(p.Budget(t0), 20'000'000);
  bw = 1'000'000;

  p.SentPacket(t0, 12000);  // 520 left: less than a datagram
  EXPECT_EQ(p.Budget(t0), 520);
  EXPECT_EQ(p.Budget(t0 + 1ms), 1520);
  // (1252 - 520) bytes at 1 MB/s: 732 us, but never under 1 ms.
  EXPECT_EQ(p.TimeUntilSend(), t0 + 1ms);
  bw = 100'000;  // 7.32 ms, rounded up to the nanosecond
  EXPECT_EQ(p.TimeUntilSend(), t0 + 7'320'000ns);
  bw = 1'000'000;

  // A long pause at a high rate is capped at the burst and does not wrap around.
  bw = int64_t{1} << 60;
  EXPECT_EQ(p.Budget(t0 + 10'000'000s), (int64_t{1} << 60) / 500);
  bw = 1'000'000;

  p.SentPacket(t0 + 1s, 100);  // the budget refilled to the burst
  EXPECT_EQ(p.Budget(t0 + 1s), 12420);
  EXPECT_EQ(p.TimeUntilSend(), Time{});
  p.SentPacket(t0 + 1s, 20000);  // more than the budget: nothing left, not negative
  EXPECT_EQ(p.Budget(t0 + 1s), 0);

  p.SetMaxDatagramSize(1400);
  EXPECT_EQ(p.Budget(t0 + 1000s), 14000);
}

}  // namespace
}  // namespace core::transport::hysteria::congestion
