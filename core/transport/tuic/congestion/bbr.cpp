/*
 * Sizes the congestion window with a BBR-style state machine driven by sends, acknowledgements and
 * losses. Sending records the packet in the pacer and sampler; an acknowledgement updates the
 * round, bandwidth and RTT state first, then the mode, and the window last. The bandwidth estimate
 * is computed from the window, and the window's target from that estimate, so a change to either
 * feeds back into the other. The pacer reads the same estimate through a callback.
 */
#include "core/transport/tuic/congestion/bbr.hpp"

#include <algorithm>

#include "core/log/log.hpp"

namespace core::transport::tuic::congestion {

namespace {

using u128 = unsigned __int128;
using namespace std::chrono_literals;

constexpr double kHighGain = 2.89;
constexpr double kProbeBWGain = 2.0;
constexpr int64_t kRoundsWithoutGrowthBeforeExit = 3;
constexpr double kStartupGrowthTarget = 1.25;
constexpr int64_t kMaxWindowDatagrams = 10000;
constexpr RTT kMinRttExpiry = 10s;
constexpr RTT kProbeRttTime = 200ms;
constexpr RTT kDefaultRtt = 100ms;
constexpr int64_t kFilterWindow = 10;

int64_t clampToInt64(u128 v) {
  constexpr auto kMax = std::numeric_limits<int64_t>::max();
  return v > static_cast<u128>(kMax) ? kMax : static_cast<int64_t>(v);
}

// bandwidth (bits per second) over a duration, in bytes.
int64_t bytesOver(Bandwidth bw, std::chrono::nanoseconds d) {
  // A negative duration cast to unsigned would become a huge one, so it yields 0 like an empty
  // one.
  if (d.count() <= 0) return 0;
  // The product of bits per second and nanoseconds can exceed 64 bits, hence u128. Dividing by 8
  // bits times 1e9 ns gives bytes: 10,000,000 bit/s over 50 ms is 62,500.
  return clampToInt64(static_cast<u128>(bw) * static_cast<u128>(d.count()) / 8'000'000'000u);
}

}  // namespace

// The pacer's callback captures this, so the object must stay at one address for its whole life.
BBRSender::BBRSender(const Clock& clock, int64_t initialMaxDatagramSize, int64_t initialCongestionWindow,
                     int64_t /*maxCongestionWindow*/)
    : clock_(clock),
      maxBandwidth_(kFilterWindow),
      maxAckHeight_(kFilterWindow),
      congestionWindow_(initialCongestionWindow),
      initialCongestionWindow_(initialCongestionWindow),
      maxDatagramSize_(initialMaxDatagramSize),
      pacer_([this] { return BandwidthEstimate(); }) {}

std::unique_ptr<BBRSender> NewBBRSender(const Clock& clock, int64_t initialMaxDatagramSize,
                                        int64_t initialCongestionWindow, int64_t maxCongestionWindow) {
  return std::make_unique<BBRSender>(clock, initialMaxDatagramSize, initialCongestionWindow, maxCongestionWindow);
}

Bandwidth BBRSender::BandwidthEstimate() const {
  if (!rttStats_) return kInfiniteBandwidth;
  const RTT srtt = rttStats_->SmoothedRTT();
  if (srtt.count() <= 0) return kInfiniteBandwidth;
  return BandwidthFromDelta(congestionWindow(), srtt);
}

// PROBE_RTT lowers only the reported window; congestionWindow_ keeps its value and applies again
// on exit.
int64_t BBRSender::congestionWindow() const {
  return mode_ == BBRMode::PROBE_RTT ? minCongestionWindow() : congestionWindow_;
}

// Gain times bandwidth times minimum RTT, never below four datagrams. With a 125,000-byte window,
// 100 ms smoothed and 50 ms minimum RTT, the estimate is 10 Mbit/s, the product 62,500 bytes, and
// gain 2.0 gives 125,000. At that gain the target drops below the window once smoothed RTT exceeds
// twice the minimum.
int64_t BBRSender::GetTargetCongestionWindow(double gain) const {
  const Bandwidth bw = BandwidthEstimate();
  if (bw == kInfiniteBandwidth) return minCongestionWindow();
  const RTT r = minRtt_.count() > 0 ? minRtt_ : kDefaultRtt;
  const int64_t bdp = bytesOver(bw, r);
  const double base = bdp == 0 ? static_cast<double>(initialCongestionWindow_) : static_cast<double>(bdp);
  return std::max(static_cast<int64_t>(base * gain), minCongestionWindow());
}

bool BBRSender::CanSend(int64_t bytesInFlight) {
  bytesInFlight_ = bytesInFlight;
  return bytesInFlight < congestionWindow();
}

bool BBRSender::HasPacingBudget() { return pacer_.Budget(clock_.Now()) >= maxDatagramSize_; }

Time BBRSender::TimeUntilSend(int64_t bytesInFlight) {
  bytesInFlight_ = bytesInFlight;
  return pacer_.TimeUntilSend();
}

void BBRSender::SetMaxDatagramSize(int64_t size) {
  if (size < maxDatagramSize_) {
    // A shrinking path MTU is the transport's fault; the controller keeps its larger size.
    log::Errorln("congestion BUG: decreased max datagram size from %d to %d", maxDatagramSize_, size);
    return;
  }
  // Must run before maxDatagramSize_ changes, because minCongestionWindow() reads it. A window at
  // the old minimum moves to the new one: 4 * 1200 = 4800 becomes 5008 for size 1252.
  if (congestionWindow_ == minCongestionWindow()) congestionWindow_ = 4 * size;
  maxDatagramSize_ = size;
  pacer_.SetMaxDatagramSize(size);
}

void BBRSender::OnPacketSent(Time sentTime, int64_t bytesInFlight, int64_t number, int64_t bytes,
                             bool retransmittable) {
  pacer_.SentPacket(sentTime, bytes);
  lastSendPacket_ = number;
  bytesInFlight_ = bytesInFlight;
  // Shields the next ack or loss from entering PROBE_RTT merely because the minimum RTT expired
  // during an idle spell.
  if (bytesInFlight == 0 && sampler_.IsAppLimited()) exitingQuiescence_ = true;
  if (aggregationEpochStartTime_ == Time{}) aggregationEpochStartTime_ = sentTime;
  sampler_.OnPacketSent(sentTime, number, bytes, bytesInFlight, retransmittable);
}

void BBRSender::OnPacketAcked(int64_t number, int64_t ackedBytes, int64_t /*priorInFlight*/, Time eventTime) {
  bool roundStart = false;
  // Acks of 5, 3 and 6 open rounds at 5 and 6 only. The filters' ten-round window and the STARTUP
  // exit count these rounds.
  if (currentRoundTripEnd_ == 0 || number > currentRoundTripEnd_) {
    currentRoundTripEnd_ = number;
    ++roundTripCount_;
    roundStart = true;
  }

  bool minRttExpired = false;
  int64_t newlyAcked = 0;
  if (ackedBytes != 0) {
    const int64_t before = sampler_.TotalBytesAcked();
    const BandwidthSample sample = sampler_.OnPacketAcked(eventTime, number);
    // Growth uses the bytes the sampler credited for this packet, not the caller's ackedBytes.
    newlyAcked = sampler_.TotalBytesAcked() - before;
    lastSampleIsAppLimited_ = sample.stateAtSend.isAppLimited;
    // An application-limited sample may understate the path, so it counts only when it beats the
    // current estimate.
    if (!sample.stateAtSend.isAppLimited || sample.bandwidth > BandwidthEstimate()) {
      maxBandwidth_.Update(sample.bandwidth, roundTripCount_);
    }
    if (sample.rtt != RTT::max() && sample.rtt.count() > 0) {
      minRttExpired = minRtt_.count() > 0 && eventTime > minRttTimestamp_ + kMinRttExpiry;
      // An expired minimum is replaced even by a larger sample: 50 ms gives way to 60 ms after 11
      // s. An equal sample does not renew the timestamp.
      if (minRttExpired || sample.rtt < minRtt_ || minRtt_.count() == 0) {
        minRtt_ = sample.rtt;
        minRttTimestamp_ = eventTime;
      }
    }
  }

  updateAckAggregationBytes(eventTime, newlyAcked);
  // The full-bandwidth check precedes the mode steps so that STARTUP can end on this same ack, and
  // the window comes last so that it uses the new mode and gain.
  if (roundStart && !isAtFullBandwidth_) checkFullBandwidth();
  maybeExitStartupOrDrain();
  maybeEnterOrExitProbeRtt(eventTime, roundStart, minRttExpired);
  calculateCongestionWindow(newlyAcked);
}

void BBRSender::OnPacketLost(int64_t number, int64_t /*lostBytes*/, int64_t /*priorInFlight*/) {
  (void)sampler_.OnPacketLost(number);
  maybeExitStartupOrDrain();
  // With both flags false a loss cannot enter PROBE_RTT, though it can start the timer or complete
  // an exit.
  maybeEnterOrExitProbeRtt(clock_.Now(), false, false);
  calculateCongestionWindow(0);
}

// Measures how far acks run ahead of the best bandwidth. At 10 Mbit/s, 10 ms into an epoch, 12,500
// bytes are expected; with 15,000 already counted and 5000 new, the excess recorded is 7500. Once
// the count no longer exceeds the expectation, a new epoch starts from this ack.
void BBRSender::updateAckAggregationBytes(Time ackTime, int64_t newlyAcked) {
  const int64_t expected = bytesOver(maxBandwidth_.GetBest(), ackTime - aggregationEpochStartTime_);
  if (aggregationEpochBytes_ <= expected) {
    aggregationEpochBytes_ = newlyAcked;
    aggregationEpochStartTime_ = ackTime;
    return;
  }
  aggregationEpochBytes_ += newlyAcked;
  maxAckHeight_.Update(aggregationEpochBytes_ - expected, roundTripCount_);
}

void BBRSender::checkFullBandwidth() {
  if (lastSampleIsAppLimited_) return;
  const Bandwidth estimate = BandwidthEstimate();
  const double target = static_cast<double>(bandwidthAtLastRound_) * kStartupGrowthTarget;
  // The baseline moves only on 25% growth: from 10 Mbit/s the estimate must reach 12.5. Three
  // rounds short of that, without a success between them, end the search; application-limited
  // rounds neither count nor reset.
  if (static_cast<double>(estimate) < target) {
    if (++roundsWithoutBandwidthGain_ >= kRoundsWithoutGrowthBeforeExit) isAtFullBandwidth_ = true;
    return;
  }
  bandwidthAtLastRound_ = estimate;
  roundsWithoutBandwidthGain_ = 0;
}

void BBRSender::maybeExitStartupOrDrain() {
  if (mode_ == BBRMode::STARTUP && isAtFullBandwidth_) {
    mode_ = BBRMode::DRAIN;
    congestionWindowGain_ = kHighGain;
  }
  // Not an else branch: if the flight already fits the target, one call goes from STARTUP through
  // DRAIN to PROBE_BW.
  if (mode_ == BBRMode::DRAIN && bytesInFlight_ <= GetTargetCongestionWindow(1.0)) {
    mode_ = BBRMode::PROBE_BW;
    congestionWindowGain_ = kProbeBWGain;
  }
}

void BBRSender::maybeEnterOrExitProbeRtt(Time now, bool roundStart, bool minRttExpired) {
  if (minRttExpired && !exitingQuiescence_ && mode_ != BBRMode::PROBE_RTT) {
    mode_ = BBRMode::PROBE_RTT;
    exitProbeRttAt_ = Time{};
  }
  if (mode_ == BBRMode::PROBE_RTT) {
    // Repeated on each call in this mode, so that packets sent under the reduced window are marked
    // application-limited.
    sampler_.OnAppLimited();
    if (exitProbeRttAt_ == Time{}) {
      // Wait until the flight has drained to the PROBE_RTT window plus one datagram.
      if (bytesInFlight_ < minCongestionWindow() + maxDatagramSize_) {
        exitProbeRttAt_ = now + kProbeRttTime;
        probeRttRoundPassed_ = false;
      }
    } else {
      if (roundStart) probeRttRoundPassed_ = true;
      // Both conditions must hold, and the ack that armed the timer does not count as the round.
      // Armed at 11.06 s, the earliest exit is at 11.26 s on or after a later round start.
      if (now >= exitProbeRttAt_ && probeRttRoundPassed_) {
        // Restarts the 10 s expiry; otherwise the old timestamp could send the next sample
        // straight back into PROBE_RTT.
        minRttTimestamp_ = now;
        if (isAtFullBandwidth_) {
          mode_ = BBRMode::PROBE_BW;
          congestionWindowGain_ = kProbeBWGain;
        } else {
          mode_ = BBRMode::STARTUP;
          congestionWindowGain_ = kHighGain;
        }
      }
    }
  }
  exitingQuiescence_ = false;
}

void BBRSender::calculateCongestionWindow(int64_t newlyAcked) {
  if (mode_ == BBRMode::PROBE_RTT) return;
  int64_t target = GetTargetCongestionWindow(congestionWindowGain_);
  if (isAtFullBandwidth_) target += maxAckHeight_.GetBest();
  if (isAtFullBandwidth_) {
    // The window can fall to the target at once but rises only by the bytes acknowledged. Before
    // full bandwidth, the branch below never shrinks it.
    congestionWindow_ = std::min(target, congestionWindow_ + newlyAcked);
  } else if (congestionWindow_ < target || sampler_.TotalBytesAcked() < initialCongestionWindow_) {
    congestionWindow_ += newlyAcked;
  }
  congestionWindow_ = std::clamp(congestionWindow_, minCongestionWindow(), kMaxWindowDatagrams * maxDatagramSize_);
}

}  // namespace core::transport::tuic::congestion
