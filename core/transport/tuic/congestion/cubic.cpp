/*
 * Decides how many bytes a TUIC connection may have in flight. CubicSender holds the window: a
 * sent packet is charged to the pacer, an acknowledgement may grow the window through
 * maybeIncreaseCwnd unless recovery is running, and a loss lowers both the window and the slow
 * start threshold. Outside slow start Cubic computes the new window, unless reno_ selects the
 * simpler packet count, while HybridSlowStart watches RTT samples for a reason to end slow start
 * early. The pacer reads the window back through BandwidthEstimate, so a change of the window also
 * moves the pace.
 */
#include "core/transport/tuic/congestion/cubic.hpp"

#include <algorithm>
#include <cmath>

#include "core/log/log.hpp"

namespace core::transport::tuic::congestion {

namespace {

using namespace std::chrono_literals;

constexpr int64_t kSegment = 1252;  // the CUBIC terms' segment, whatever the datagram size
// 2^40 / (C * segment) with C = 410/1024: the cube of K in 1/1024 s per byte of window.
constexpr int64_t kCubeFactor = 2141961;
constexpr int64_t kCubeCongestionWindowScale = 410;
constexpr int kCubeScale = 40;
constexpr float kRenoBeta = 0.7f;
constexpr int64_t kMaxBurstPackets = 3;
// Beyond this the cube of the offset (in 1/1024 s, about 70 hours) would leave 128 bits; the
// window's cap bounds the result long before.
constexpr int64_t kMaxOffset = int64_t{1} << 28;

// HyStart's thresholds.
constexpr uint32_t kHybridStartMinSamples = 8;
constexpr std::chrono::microseconds kHybridStartDelayMinThreshold = 4ms;
constexpr std::chrono::microseconds kHybridStartDelayMaxThreshold = 16ms;
constexpr int64_t kHybridStartLowWindow = 16;

}  // namespace

// ---- Cubic ----

float Cubic::beta() const {
  const float n = static_cast<float>(numConnections_);
  // The mean factor when one of n flows backs off to 0.7 and the others keep their share: 0.7 for
  // n = 1, 0.85 for n = 2.
  return (n - 1 + kRenoBeta) / n;
}
float Cubic::betaLastMax() const {
  const float n = static_cast<float>(numConnections_);
  return (n - 1 + 0.85f) / n;
}
float Cubic::alpha() const {
  const float n = static_cast<float>(numConnections_);
  const float b = beta();
  // The growth rate that makes up for a cut gentler than Reno's halving. With n = 1 and beta 0.7
  // it is 3 * 0.3 / 1.7, about 0.53 segments per window acknowledged.
  return 3 * n * n * (1 - b) / (1 + b);
}

void Cubic::Reset() {
  epoch_ = Time{};
  lastMaxCongestionWindow_ = 0;
  ackedBytesCount_ = 0;
  estimatedTCPcongestionWindow_ = 0;
  originPointCongestionWindow_ = 0;
  timeToOriginPoint_ = 0;
  lastTargetCongestionWindow_ = 0;
}

int64_t Cubic::CongestionWindowAfterPacketLoss(int64_t currentWindow) {
  // Fast convergence: a loss below the last maximum lowers the maximum further, so that a new
  // flow gets its share sooner.
  if (currentWindow + kSegment < lastMaxCongestionWindow_) {
    // With a maximum of 100000, a loss at 90000 records 76500 here rather than 90000, and the
    // function returns about 63000.
    lastMaxCongestionWindow_ = static_cast<int64_t>(static_cast<float>(currentWindow) * betaLastMax());
  } else {
    lastMaxCongestionWindow_ = currentWindow;
  }
  // Ends the epoch, so the next acknowledgement measures time and the distance to the maximum from
  // the reduced window.
  epoch_ = Time{};
  return static_cast<int64_t>(static_cast<float>(currentWindow) * beta());
}

int64_t Cubic::CongestionWindowAfterAck(int64_t ackedBytes, int64_t currentWindow, RTT minRTT, Time eventTime) {
  ackedBytesCount_ += ackedBytes;
  // A zero epoch means none is running: this acknowledgement becomes time zero of a new curve.
  if (epoch_ == Time{}) {
    epoch_ = eventTime;
    ackedBytesCount_ = ackedBytes;
    estimatedTCPcongestionWindow_ = currentWindow;
    if (lastMaxCongestionWindow_ <= currentWindow) {
      // The window is already at or past the old maximum, so the curve starts at its flat point
      // and only rises.
      timeToOriginPoint_ = 0;
      originPointCongestionWindow_ = currentWindow;
    } else {
      const double cube =
          static_cast<double>(kCubeFactor) * static_cast<double>(lastMaxCongestionWindow_ - currentWindow);
      // The time the curve needs to climb back to the old maximum. For 30000 missing bytes the
      // cube root of 2141961 * 30000 gives 4005, about 3.9 s in units of 1/1024 s.
      timeToOriginPoint_ = static_cast<uint32_t>(std::cbrt(cube));
      originPointCongestionWindow_ = lastMaxCongestionWindow_;
    }
  }
  // Adding minRTT aims at the window wanted one round trip from now, when packets sent under it
  // are acknowledged.
  const int64_t elapsedUs = std::chrono::duration_cast<std::chrono::microseconds>(eventTime + minRTT - epoch_).count();
  // Converts to the 1/1024 s units of timeToOriginPoint_: 500 ms becomes 512.
  const int64_t elapsed = elapsedUs * 1024 / 1'000'000;
  const int64_t offset = std::min<int64_t>(std::llabs(static_cast<int64_t>(timeToOriginPoint_) - elapsed), kMaxOffset);
  // The first operand is widened so that the whole product is computed in 128 bits. At offset 4005
  // the delta below comes to 29991, which undoes the 30000 byte gap of the example above up to
  // rounding.
  const unsigned __int128 cube = static_cast<unsigned __int128>(offset) * offset * offset;
  const unsigned __int128 deltaWide = (cube * (kCubeCongestionWindowScale * kSegment)) >> kCubeScale;
  // The cap at 2^61 leaves room to add the origin point without overflowing int64_t.
  const int64_t delta =
      deltaWide > static_cast<unsigned __int128>(int64_t{1} << 61) ? int64_t{1} << 61 : static_cast<int64_t>(deltaWide);
  // Before the origin time the curve approaches the old maximum from below, ever more slowly;
  // after it the curve climbs away ever faster.
  int64_t target = elapsed > static_cast<int64_t>(timeToOriginPoint_) ? originPointCongestionWindow_ + delta
                                                                      : originPointCongestionWindow_ - delta;
  // At most half the acknowledged bytes of growth per acknowledgement.
  target = std::min(target, currentWindow + ackedBytesCount_ / 2);

  // The Reno-friendly estimate: what a Reno flow would have by now.
  estimatedTCPcongestionWindow_ +=
      static_cast<int64_t>(static_cast<float>(ackedBytesCount_) * alpha() * static_cast<float>(kSegment) /
                           static_cast<float>(estimatedTCPcongestionWindow_));
  // Cleared only now, because both the growth limit and the Reno estimate use the count.
  ackedBytesCount_ = 0;
  lastTargetCongestionWindow_ = target;
  // The estimate starts at the window the epoch began with and does not shrink, so within an epoch
  // the result stays at or above that window.
  return std::max(target, estimatedTCPcongestionWindow_);
}

// ---- HybridSlowStart ----

void HybridSlowStart::StartReceiveRound(int64_t lastSent) {
  // The round lasts until a packet numbered above lastSent is acknowledged, so its end proves that
  // a packet sent after its start has arrived.
  endPacketNumber_ = lastSent;
  currentMinRTT_ = RTT{};
  rttSampleCount_ = 0;
  started_ = true;
}

bool HybridSlowStart::ShouldExitSlowStart(RTT latestRTT, RTT minRTT, int64_t congestionWindowPackets) {
  // Rounds start lazily: an acknowledgement past the end only clears started_, and the next RTT
  // sample opens the new round here.
  if (!started_) StartReceiveRound(lastSentPacketNumber_);
  // A low window never ends slow start, also once the delay increase was found.
  if (hystartFound_) return congestionWindowPackets >= kHybridStartLowWindow;
  ++rttSampleCount_;
  if (rttSampleCount_ <= kHybridStartMinSamples) {
    if (currentMinRTT_.count() == 0 || currentMinRTT_ > latestRTT) currentMinRTT_ = latestRTT;
  }
  // The test runs once per round, on the eighth sample; later samples of the round change nothing.
  // Taking the minimum of eight keeps a single delayed packet from ending slow start.
  if (rttSampleCount_ == kHybridStartMinSamples) {
    auto threshold = std::chrono::duration_cast<std::chrono::microseconds>(minRTT / 8);
    // An eighth of the minimum RTT, held between 4 and 16 ms: 80 ms gives 10 ms, so the round's
    // minimum must exceed 90 ms, while 20 ms gives 4 ms and 200 ms gives 16 ms.
    threshold = std::clamp(threshold, kHybridStartDelayMinThreshold, kHybridStartDelayMaxThreshold);
    if (currentMinRTT_ > minRTT + threshold) hystartFound_ = true;
  }
  return congestionWindowPackets >= kHybridStartLowWindow && hystartFound_;
}

// ---- CubicSender ----

CubicSender::CubicSender(const Clock& clock, bool reno, int64_t initialMaxDatagramSize, int64_t initialCongestionWindow,
                         int64_t /*maxCongestionWindow*/)
    : cubic_(clock),
      clock_(clock),
      reno_(reno),
      congestionWindow_(initialCongestionWindow),
      initialCongestionWindow_(initialCongestionWindow),
      maxDatagramSize_(initialMaxDatagramSize),
      pacer_([this] { return BandwidthEstimate(); }) {}

std::unique_ptr<CubicSender> NewCubicSender(const Clock& clock, bool reno, int64_t initialMaxDatagramSize,
                                            int64_t initialCongestionWindow, int64_t maxCongestionWindow) {
  return std::make_unique<CubicSender>(clock, reno, initialMaxDatagramSize, initialCongestionWindow,
                                       maxCongestionWindow);
}

Bandwidth CubicSender::BandwidthEstimate() const {
  if (!rttStats_) return kInfiniteBandwidth;
  const RTT srtt = rttStats_->SmoothedRTT();
  // Without a usable RTT there is no rate to derive, so pacing is effectively off until the first
  // measurement.
  if (srtt.count() <= 0) return kInfiniteBandwidth;
  // One window per smoothed RTT: 125200 bytes over 100 ms is 10016000 bits per second.
  return BandwidthFromDelta(congestionWindow_, srtt);
}

bool CubicSender::HasPacingBudget() { return pacer_.Budget(clock_.Now()) >= maxDatagramSize_; }

bool CubicSender::InRecovery() {
  // Recovery lasts until a packet sent after the last cut is acknowledged. The -1 test keeps a
  // connection without acknowledgements out of it.
  return largestAckedPacketNumber_ != -1 && largestAckedPacketNumber_ <= largestSentAtLastCutback_;
}

void CubicSender::MaybeExitSlowStart() {
  if (!rttStats_ || !InSlowStart()) return;
  if (hybridSlowStart_.ShouldExitSlowStart(rttStats_->LatestRTT(), rttStats_->MinRTT(),
                                           congestionWindow_ / maxDatagramSize_)) {
    // Slow start requires a window below the threshold, so making them equal ends it without
    // reducing the window.
    slowStartThreshold_ = congestionWindow_;
  }
}

void CubicSender::OnPacketSent(Time sentTime, int64_t /*bytesInFlight*/, int64_t number, int64_t bytes,
                               bool retransmittable) {
  // Charged before the check below, since packets that are not retransmittable use the link too,
  // though they take no part in loss and round tracking.
  pacer_.SentPacket(sentTime, bytes);
  if (!retransmittable) return;
  largestSentPacketNumber_ = number;
  hybridSlowStart_.OnPacketSent(number);
}

void CubicSender::OnPacketAcked(int64_t number, int64_t ackedBytes, int64_t priorInFlight, Time eventTime) {
  // Must precede InRecovery, which reads it; otherwise the acknowledgement that ends recovery
  // would not grow the window.
  largestAckedPacketNumber_ = std::max(number, largestAckedPacketNumber_);
  if (InRecovery()) return;
  maybeIncreaseCwnd(ackedBytes, priorInFlight, eventTime);
  if (InSlowStart()) hybridSlowStart_.OnPacketAcked(number);
}

void CubicSender::OnPacketLost(int64_t number, int64_t /*lostBytes*/, int64_t /*priorInFlight*/) {
  // One reduction per window of data: losses of packets sent before the last cut count once.
  if (number <= largestSentAtLastCutback_) return;
  if (reno_) {
    congestionWindow_ = static_cast<int64_t>(static_cast<float>(congestionWindow_) * kRenoBeta);
  } else {
    congestionWindow_ = cubic_.CongestionWindowAfterPacketLoss(congestionWindow_);
  }
  // The floor is applied before the threshold is copied, so both end up equal and the sender
  // continues in congestion avoidance.
  congestionWindow_ = std::max(congestionWindow_, minCongestionWindow());
  slowStartThreshold_ = congestionWindow_;
  // If packet 50 was the last one sent when 40 is lost, losses of 41 to 50 are ignored and a loss
  // of 51 cuts again.
  largestSentAtLastCutback_ = largestSentPacketNumber_;
  numAckedPackets_ = 0;
}

bool CubicSender::isCwndLimited(int64_t bytesInFlight) {
  const int64_t cwnd = congestionWindow_;
  if (bytesInFlight >= cwnd) return true;
  const int64_t available = cwnd - bytesInFlight;
  // Slow start can double the window in a round trip, so having half of it in use already counts
  // as filling it. At a window of 40000, 21000 bytes in flight qualify here but not in congestion
  // avoidance.
  const bool slowStartLimited = InSlowStart() && bytesInFlight > cwnd / 2;
  return slowStartLimited || available <= kMaxBurstPackets * maxDatagramSize_;
}

void CubicSender::maybeIncreaseCwnd(int64_t ackedBytes, int64_t priorInFlight, Time eventTime) {
  // An application that does not fill the window says nothing about the path.
  if (!isCwndLimited(priorInFlight)) {
    // Drops the epoch so that idle time does not count as elapsed time on the cubic curve, which
    // would make the window jump later.
    cubic_.OnApplicationLimited();
    return;
  }
  if (congestionWindow_ >= maxCongestionWindow()) return;
  if (InSlowStart()) {
    // One datagram per acknowledged packet, whatever its size, which doubles the window each round
    // trip when full packets are sent.
    congestionWindow_ += maxDatagramSize_;
    return;
  }
  if (reno_) {
    // One datagram per window's worth of acknowledged packets: at 12520 bytes and 1252 per
    // datagram, every tenth acknowledgement.
    if (++numAckedPackets_ >= congestionWindow_ / maxDatagramSize_) {
      congestionWindow_ += maxDatagramSize_;
      numAckedPackets_ = 0;
    }
    return;
  }
  const RTT minRtt = rttStats_ ? rttStats_->MinRTT() : RTT{};
  congestionWindow_ = std::min(maxCongestionWindow(),
                               cubic_.CongestionWindowAfterAck(ackedBytes, congestionWindow_, minRtt, eventTime));
}

void CubicSender::OnRetransmissionTimeout(bool packetsRetransmitted) {
  // Forgets the last cut, which ends recovery and lets the next loss reduce the window again.
  largestSentAtLastCutback_ = -1;
  if (!packetsRetransmitted) return;
  hybridSlowStart_.Restart();
  cubic_.Reset();
  // Taken from the old window, so it must come before the collapse below: 100000 gives a threshold
  // of 50000 and, with 1252 byte datagrams, a window of 2504.
  slowStartThreshold_ = congestionWindow_ / 2;
  congestionWindow_ = minCongestionWindow();
}

void CubicSender::SetMaxDatagramSize(int64_t size) {
  if (size < maxDatagramSize_) {
    log::Errorln("congestion BUG: decreased max datagram size from %d to %d", maxDatagramSize_, size);
    return;
  }
  // Compared before the size changes, as the minimum depends on it. A window at the minimum
  // follows from 2504 to 2800 when datagrams grow from 1252 to 1400; a larger one stays.
  const bool atMinimum = congestionWindow_ == minCongestionWindow();
  maxDatagramSize_ = size;
  if (atMinimum) congestionWindow_ = minCongestionWindow();
  pacer_.SetMaxDatagramSize(size);
}

}  // namespace core::transport::tuic::congestion
