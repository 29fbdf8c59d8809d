#include <gtest/gtest.h>

#include "core/transport/tuic/congestion.hpp"
#include "core/transport/tuic/congestion/bbr.hpp"
#include "core/transport/tuic/congestion/cubic.hpp"
#include "core/transport/tuic/congestion/pacer.hpp"
#include "core/transport/tuic/congestion/sampler.hpp"

namespace core::transport::tuic::congestion {
namespace {

using namespace std::chrono_literals;

struct FakeClock final : Clock {
  Time now = Time{} + 1000s;
  Time Now() const override { return now; }
};

struct FakeRTT final : quic::RTTStats {
  FakeRTT(RTT s = {}, RTT m = {}, RTT l = {}) : smoothed(s), min(m), latest(l) {}
  RTT smoothed, min, latest;
  RTT SmoothedRTT() const override { return smoothed; }
  RTT MinRTT() const override { return min; }
  RTT LatestRTT() const override { return latest; }
};

const Time t0 = Time{} + 1000s;

TEST(Pacer, RateBurstAndFloor) {
  // 80 Mbit/s: 12,500,000 bytes a second at the 1.25 gain, a 25,000-byte burst.
  Pacer p([] { return Bandwidth{80'000'000}; });
  EXPECT_EQ(p.Budget(t0), 25000);
  p.SentPacket(t0, 25000);
  EXPECT_EQ(p.Budget(t0), 0);
  // One datagram takes about 100 us at the rate; the pacer waits at least 1 ms.
  EXPECT_EQ(p.TimeUntilSend(), t0 + 1ms);
  EXPECT_EQ(p.Budget(t0 + 1ms), 12500);
  EXPECT_EQ(p.Budget(t0 + 1s), 25000);  // never above the burst
  p.SentPacket(t0 + 1s, 1000);
  EXPECT_EQ(p.TimeUntilSend(), Time{});  // 24,000 left: send at once

  // A slow rate: the burst is ten datagrams, and the wait is the rate's, rounded up.
  Pacer slow([] { return Bandwidth{800'000}; });  // 125,000 bytes a second adjusted
  EXPECT_EQ(slow.Budget(t0), 10 * 1252);
  slow.SentPacket(t0, 10 * 1252);
  EXPECT_EQ(slow.TimeUntilSend(), t0 + std::chrono::nanoseconds(10'016'000));
}

TEST(Pacer, UnlimitedDoesNotOverflow) {
  Pacer p([] { return kInfiniteBandwidth; });
  const int64_t burst = p.Budget(t0);
  EXPECT_GT(burst, 10 * 1252);
  p.SentPacket(t0, 1252);
  EXPECT_GT(p.Budget(t0 + 1h), 0);
  EXPECT_EQ(p.TimeUntilSend(), Time{});
}

TEST(Bandwidth, FromDelta) {
  EXPECT_EQ(BandwidthFromDelta(125000, 100ms), 10'000'000u);
  EXPECT_EQ(BandwidthFromDelta(1, 0ns), kInfiniteBandwidth);
}

TEST(WindowedFilter, MaxOverTenRounds) {
  WindowedFilter<int64_t> f(10);
  f.Update(5, 1);
  EXPECT_EQ((std::array{f.GetBest(), f.GetSecondBest(), f.GetThirdBest()}), (std::array<int64_t, 3>{5, 5, 5}));
  f.Update(4, 4);  // more than a quarter window after the second: second and third take it
  EXPECT_EQ((std::array{f.GetBest(), f.GetSecondBest(), f.GetThirdBest()}), (std::array<int64_t, 3>{5, 4, 4}));
  f.Update(3, 7);  // changes nothing
  EXPECT_EQ((std::array{f.GetBest(), f.GetSecondBest(), f.GetThirdBest()}), (std::array<int64_t, 3>{5, 4, 4}));
  f.Update(2, 12);  // the best expires
  const auto& e = f.Estimates();
  EXPECT_EQ(e[0].sample, 4);
  EXPECT_EQ(e[0].time, 4);
  EXPECT_EQ(e[1].sample, 4);
  EXPECT_EQ(e[1].time, 4);
  EXPECT_EQ(e[2].sample, 2);
  EXPECT_EQ(e[2].time, 12);
  f.Update(9, 13);  // a better sample takes all three
  EXPECT_EQ(f.GetThirdBest(), 9);
  f.Update(1, 30);  // past the whole window: all three
  EXPECT_EQ(f.GetBest(), 1);
}

TEST(BandwidthSampler, Samples) {
  BandwidthSampler s;
  // Unknown and twice-acknowledged packets give the empty sample.
  EXPECT_EQ(s.OnPacketAcked(t0, 7).rtt, RTT::max());
  s.OnPacketSent(t0, 1, 1000, 0, true);
  // The first packet with nothing in flight is its own reference: 1000 bytes in 10 ms.
  auto a = s.OnPacketAcked(t0 + 10ms, 1);
  EXPECT_EQ(a.rtt, 10ms);
  EXPECT_EQ(a.bandwidth, 800'000u);
  EXPECT_TRUE(a.stateAtSend.isValid);
  EXPECT_EQ(s.OnPacketAcked(t0 + 11ms, 1).bandwidth, 0u);

  // Two packets in flight: the rate is the slower of sending and acknowledging.
  s.OnPacketSent(t0 + 20ms, 2, 1000, 0, true);
  s.OnPacketSent(t0 + 30ms, 3, 1000, 1000, true);
  (void)s.OnPacketAcked(t0 + 40ms, 2);
  auto b = s.OnPacketAcked(t0 + 60ms, 3);
  EXPECT_EQ(b.rtt, 30ms);
  // Sent: 1000 bytes over 10 ms (800 kbit/s); acknowledged: 1000 bytes over 20 ms.
  EXPECT_EQ(b.bandwidth, 400'000u);

  // Losses count their bytes; a non-retransmittable packet is not tracked.
  s.OnPacketSent(t0 + 70ms, 4, 500, 0, true);
  EXPECT_TRUE(s.OnPacketLost(4).isValid);
  EXPECT_FALSE(s.OnPacketLost(4).isValid);
  EXPECT_EQ(s.TotalBytesLost(), 500);
  s.OnPacketSent(t0 + 80ms, 5, 50, 0, false);
  EXPECT_FALSE(s.OnPacketLost(5).isValid);

  // Application-limited until a packet after the phase is acknowledged.
  s.OnAppLimited();
  EXPECT_TRUE(s.IsAppLimited());
  s.OnPacketSent(t0 + 90ms, 6, 100, 0, true);
  EXPECT_TRUE(s.OnPacketAcked(t0 + 95ms, 6).stateAtSend.isAppLimited);
  EXPECT_FALSE(s.IsAppLimited());
}

TEST(BBRSender, EstimateAndTarget) {
  FakeClock clock;
  FakeRTT rtt;
  BBRSender b(clock, 1252, 125000 - 1252, 12520000);
  // Without RTT statistics: unlimited, and the target is the minimum window.
  EXPECT_EQ(b.BandwidthEstimate(), kInfiniteBandwidth);
  EXPECT_EQ(b.GetTargetCongestionWindow(2.0), 4 * 1252);
  b.SetRTTStatsProvider(&rtt);
  EXPECT_EQ(b.BandwidthEstimate(), kInfiniteBandwidth);  // smoothed RTT still 0

  // A 50 ms sample; the window grows by the acknowledged datagram to 125,000.
  b.OnPacketSent(t0, 0, 1, 1252, true);
  rtt.smoothed = 100ms;
  b.OnPacketAcked(1, 1252, 1252, t0 + 50ms);
  EXPECT_EQ(b.MinRTT(), 50ms);
  EXPECT_EQ(b.GetCongestionWindow(), 125000);
  EXPECT_EQ(b.BandwidthEstimate(), 10'000'000u);
  EXPECT_EQ(b.GetTargetCongestionWindow(2.0), 125000);
  EXPECT_TRUE(b.InSlowStart());
  EXPECT_TRUE(b.CanSend(124999));
  EXPECT_FALSE(b.CanSend(125000));
}

TEST(BBRSender, ProbeRttAfterExpiry) {
  FakeClock clock;
  FakeRTT rtt(100ms);
  BBRSender b(clock, 1252, 12520, 12520000);
  b.SetRTTStatsProvider(&rtt);
  b.OnPacketSent(t0, 0, 1, 1252, true);
  b.OnPacketAcked(1, 1252, 1252, t0 + 50ms);
  const int64_t window = b.GetCongestionWindow();
  EXPECT_EQ(b.Mode(), BBRMode::STARTUP);

  // More than 10 s later, a sample enters PROBE_RTT.
  b.OnPacketSent(t0 + 11s, 0, 2, 1252, true);
  b.OnPacketAcked(2, 1252, 1252, t0 + 11s + 60ms);
  EXPECT_EQ(b.Mode(), BBRMode::PROBE_RTT);
  EXPECT_EQ(b.MinRTT(), 60ms);
  EXPECT_EQ(b.GetCongestionWindow(), 4 * 1252);
  EXPECT_EQ(b.RawCongestionWindow(), window);
  EXPECT_FALSE(b.CanSend(4 * 1252));
  EXPECT_FALSE(b.InRecovery());

  // Drained below five datagrams at that ack: 200 ms from then and one round later it returns
  // to STARTUP (full bandwidth was never found), with the high gain.
  b.OnPacketSent(t0 + 11s + 100ms, 0, 3, 1252, true);
  clock.now = t0 + 11s + 300ms;
  b.OnPacketAcked(3, 1252, 1252, t0 + 11s + 300ms);
  EXPECT_EQ(b.Mode(), BBRMode::STARTUP);
  EXPECT_DOUBLE_EQ(b.CongestionWindowGain(), 2.89);
}

TEST(BBRSender, LossesAndDatagramSize) {
  FakeClock clock;
  FakeRTT rtt(100ms);
  BBRSender b(clock, 1200, 4 * 1200, 12520000);
  b.SetRTTStatsProvider(&rtt);
  for (int64_t pn = 1; pn <= 5; ++pn) b.OnPacketSent(t0, (pn - 1) * 1200, pn, 1200, true);
  b.OnPacketLost(2, 1200, 6000);
  b.OnPacketLost(3, 1200, 4800);
  EXPECT_FALSE(b.InRecovery());
  EXPECT_TRUE(b.InSlowStart());
  // At the minimum window a larger datagram size raises it; a smaller one is refused.
  b.SetMaxDatagramSize(1252);
  EXPECT_EQ(b.GetCongestionWindow(), 4 * 1252);
  b.SetMaxDatagramSize(1000);
  EXPECT_EQ(b.GetCongestionWindow(), 4 * 1252);
}

TEST(CubicSender, RenoLossOncePerWindow) {
  FakeClock clock;
  auto s = NewCubicSender(clock, true, 1252, 100 * 1252, 20000 * 1252);
  for (int64_t pn = 1; pn <= 10; ++pn) s->OnPacketSent(t0, 0, pn, 1252, true);
  s->OnPacketLost(1, 1252, 10 * 1252);
  EXPECT_EQ(s->GetCongestionWindow(), 70 * 1252);
  EXPECT_FALSE(s->InSlowStart());
  // A second loss from the same window changes nothing; one sent after the cut does.
  s->OnPacketLost(2, 1252, 9 * 1252);
  EXPECT_EQ(s->GetCongestionWindow(), 70 * 1252);
  s->OnPacketAcked(10, 1252, 8 * 1252, t0 + 10ms);
  EXPECT_TRUE(s->InRecovery());
  s->OnPacketSent(t0 + 20ms, 0, 11, 1252, true);
  s->OnPacketLost(11, 1252, 1252);
  EXPECT_EQ(s->GetCongestionWindow(), 61348);
}

TEST(CubicSender, SlowStartRenoAndAppLimited) {
  FakeClock clock;
  FakeRTT rtt(50ms, 50ms, 50ms);
  auto s = NewCubicSender(clock, false, 1252, 10 * 1252, 20000 * 1252);
  s->SetRTTStatsProvider(&rtt);
  for (int64_t pn = 1; pn <= 20; ++pn) s->OnPacketSent(t0, 0, pn, 1252, true);
  // Window-limited in slow start: one datagram per acknowledgement.
  s->OnPacketAcked(1, 1252, 10 * 1252, t0 + 50ms);
  EXPECT_EQ(s->GetCongestionWindow(), 11 * 1252);
  // Less than half the window in flight: application-limited, no growth.
  s->OnPacketAcked(2, 1252, 2 * 1252, t0 + 50ms);
  EXPECT_EQ(s->GetCongestionWindow(), 11 * 1252);

  // Into congestion avoidance: an application-limited ack leaves the CUBIC epoch unset, the
  // next window-limited one starts it.
  s->OnPacketLost(3, 1252, 11 * 1252);
  s->OnPacketSent(t0 + 60ms, 0, 21, 1252, true);
  s->OnPacketAcked(21, 1252, 1252, t0 + 100ms);
  EXPECT_EQ(s->CubicState().Epoch(), Time{});
  const int64_t cwnd = s->GetCongestionWindow();
  s->OnPacketSent(t0 + 110ms, 0, 22, 1252, true);
  s->OnPacketAcked(22, 1252, cwnd, t0 + 150ms);
  EXPECT_EQ(s->CubicState().Epoch(), t0 + 150ms);
  EXPECT_GE(s->GetCongestionWindow(), cwnd);
}

TEST(CubicSender, SmallDatagramsAndTimeout) {
  FakeClock clock;
  auto s = NewCubicSender(clock, false, 1232, 32 * 1232, 20000 * 1232);
  s->OnPacketSent(t0, 0, 1, 1232, true);
  s->OnRetransmissionTimeout(true);
  EXPECT_EQ(s->GetCongestionWindow(), 2464);
  EXPECT_EQ(s->SlowStartThreshold(), 16 * 1232);
  // Raising the datagram size at the minimum window raises the window.
  s->SetMaxDatagramSize(1252);
  EXPECT_EQ(s->GetCongestionWindow(), 2504);

  // The CUBIC terms keep their 1252-byte segment: 98,760 + 1252 is not below 100,000, so no
  // fast convergence (with 1232 it would be).
  Cubic c(clock);
  EXPECT_EQ(c.CongestionWindowAfterPacketLoss(100000), 70000);
  EXPECT_EQ(c.LastMaxCongestionWindow(), 100000);
  (void)c.CongestionWindowAfterPacketLoss(98760);
  EXPECT_EQ(c.LastMaxCongestionWindow(), 98760);
  (void)c.CongestionWindowAfterPacketLoss(90000);
  EXPECT_EQ(c.LastMaxCongestionWindow(), 76500);  // 0.85 of 90,000: fast convergence
}

TEST(CubicSender, GrowsBackTowardsTheLastMaximum) {
  FakeClock clock;
  Cubic c(clock);
  (void)c.CongestionWindowAfterPacketLoss(125200);
  int64_t w = 87640;
  // One acknowledged datagram every 10 ms for 8 s: the window passes the old maximum once the
  // time to the origin point (about 4.2 s) has gone by, and stays below it before.
  int64_t at3s = 0;
  for (int i = 1; i <= 800; ++i) {
    w = c.CongestionWindowAfterAck(1252, w, 50ms, t0 + i * 10ms);
    if (i == 300) at3s = w;
  }
  EXPECT_LT(at3s, 125200);
  EXPECT_GT(w, 125200);
}

TEST(HybridSlowStart, NeverBelowSixteenDatagrams) {
  HybridSlowStart h;
  h.OnPacketSent(20);
  bool exit = false;
  // Eight samples of 100 ms against a 50 ms minimum: the delay rise is found...
  for (int i = 0; i < 8; ++i) exit = h.ShouldExitSlowStart(100ms, 50ms, 10);
  EXPECT_FALSE(exit);  // ...but a 10-datagram window stays in slow start
  EXPECT_FALSE(h.ShouldExitSlowStart(100ms, 50ms, 15));
  EXPECT_TRUE(h.ShouldExitSlowStart(100ms, 50ms, 16));

  // Samples within the threshold (4 ms at least) do not end slow start.
  HybridSlowStart calm;
  for (int i = 0; i < 8; ++i) exit = calm.ShouldExitSlowStart(53ms, 50ms, 100);
  EXPECT_FALSE(exit);
}

TEST(CongestionSelection, ByExactName) {
  const common::net::Addr v4{.network = "udp", .ip = common::net::AddrPort{*common::net::ParseIP("192.0.2.1"), 443}};
  const common::net::Addr v6{.network = "udp", .ip = common::net::AddrPort{*common::net::ParseIP("2001:db8::1"), 443}};
  const common::net::Addr mapped{.network = "udp",
                                 .ip = common::net::AddrPort{*common::net::ParseIP("::ffff:192.0.2.1"), 443}};
  EXPECT_EQ(GetInitialPacketSize(v4), 1252);
  EXPECT_EQ(GetInitialPacketSize(v6), 1232);
  EXPECT_EQ(GetInitialPacketSize(mapped), 1252);
  EXPECT_EQ(GetInitialPacketSize(common::net::Addr{.network = "tcp", .ip = v4.ip}), 1200);

  auto bbr = NewCongestionController("bbr", v4);
  ASSERT_NE(dynamic_cast<BBRSender*>(bbr.get()), nullptr);
  EXPECT_EQ(bbr->GetCongestionWindow(), 12520);
  auto cubic = NewCongestionController("cubic", v6);
  ASSERT_NE(dynamic_cast<CubicSender*>(cubic.get()), nullptr);
  EXPECT_EQ(cubic->GetCongestionWindow(), 32 * 1232);
  auto reno = NewCongestionController("new_reno", v4);
  ASSERT_NE(dynamic_cast<CubicSender*>(reno.get()), nullptr);
  for (const char* other : {"BBR", "Cubic", "", "reno", "brutal"}) {
    EXPECT_EQ(NewCongestionController(other, v4), nullptr) << other;
  }
}

}  // namespace
}  // namespace core::transport::tuic::congestion
