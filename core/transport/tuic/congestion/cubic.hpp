// The "cubic" and "new_reno" controllers: slow start with hybrid slow start (HyStart), then
// CUBIC or Reno growth in congestion avoidance; window arithmetic in bytes.
#pragma once

#include <memory>

#include "core/transport/quic/congestion.hpp"
#include "core/transport/tuic/congestion/pacer.hpp"

namespace core::transport::tuic::congestion {

// The CUBIC window function. Its terms use a fixed 1252-byte segment whatever the datagram size.
class Cubic {
 public:
  explicit Cubic(const Clock& clock) : clock_(clock) {}

  void Reset();
  // The curve's maximum survives; only its time base restarts at the next acknowledgement that
  // grows the window.
  void OnApplicationLimited() { epoch_ = Time{}; }
  int64_t CongestionWindowAfterPacketLoss(int64_t currentWindow);
  int64_t CongestionWindowAfterAck(int64_t ackedBytes, int64_t currentWindow, RTT minRTT, Time eventTime);

  Time Epoch() const { return epoch_; }
  int64_t LastMaxCongestionWindow() const { return lastMaxCongestionWindow_; }

 private:
  float beta() const;
  float betaLastMax() const;
  float alpha() const;

  const Clock& clock_;
  // Stays 1 here, so the factors are 0.7 for a cut and 0.85 for fast convergence.
  int numConnections_ = 1;
  // Time{} means that no epoch is running.
  Time epoch_{};
  // The window at the last loss, possibly lowered by fast convergence; 0 before the first loss and
  // after Reset, so the curve then starts from the current window.
  int64_t lastMaxCongestionWindow_ = 0;
  int64_t ackedBytesCount_ = 0;
  // Also a divisor in the growth formula, so the window passed in at the start of an epoch must be
  // positive.
  int64_t estimatedTCPcongestionWindow_ = 0;
  int64_t originPointCongestionWindow_ = 0;
  // In 1/1024 s from the epoch's start.
  uint32_t timeToOriginPoint_ = 0;
  int64_t lastTargetCongestionWindow_ = 0;
};

// Finds the end of slow start from rising delay, before packets are lost. ShouldExitSlowStart
// takes one RTT sample per call, OnPacketSent supplies the number that will close the next round,
// and OnPacketAcked closes the current one.
class HybridSlowStart {
 public:
  void StartReceiveRound(int64_t lastSent);
  bool IsEndOfRound(int64_t ack) const { return endPacketNumber_ < ack; }
  bool ShouldExitSlowStart(RTT latestRTT, RTT minRTT, int64_t congestionWindowPackets);
  void OnPacketSent(int64_t packetNumber) { lastSentPacketNumber_ = packetNumber; }
  void OnPacketAcked(int64_t ackedPacketNumber) {
    if (IsEndOfRound(ackedPacketNumber)) started_ = false;
  }
  // The only way to clear a found delay increase; a new round keeps it.
  void Restart() {
    started_ = false;
    hystartFound_ = false;
  }
  bool Started() const { return started_; }

 private:
  int64_t endPacketNumber_ = 0;
  int64_t lastSentPacketNumber_ = 0;
  bool started_ = false;
  // The lowest of the round's first eight samples; zero until the first one.
  RTT currentMinRTT_{};
  uint32_t rttSampleCount_ = 0;
  bool hystartFound_ = false;
};

// Packet numbers must start at 0 or above, because -1 stands for none in the fields below.
class CubicSender final : public quic::CongestionController {
 public:
  // maxCongestionWindow takes no part in the behaviour (growth stops at 20000 datagrams).
  CubicSender(const Clock& clock, bool reno, int64_t initialMaxDatagramSize, int64_t initialCongestionWindow,
              int64_t maxCongestionWindow);

  Bandwidth BandwidthEstimate() const;

  // Tests the bytes already in flight without the next packet, so the last packet may carry the
  // total slightly past the window.
  bool CanSend(int64_t bytesInFlight) override { return bytesInFlight < congestionWindow_; }
  int64_t GetCongestionWindow() override { return congestionWindow_; }
  bool HasPacingBudget() override;
  bool InRecovery() override;
  bool InSlowStart() override { return congestionWindow_ < slowStartThreshold_; }
  void MaybeExitSlowStart() override;
  void OnPacketAcked(int64_t number, int64_t ackedBytes, int64_t priorInFlight, Time eventTime) override;
  void OnPacketLost(int64_t number, int64_t lostBytes, int64_t priorInFlight) override;
  void OnPacketSent(Time sentTime, int64_t bytesInFlight, int64_t number, int64_t bytes, bool retransmittable) override;
  void OnRetransmissionTimeout(bool packetsRetransmitted) override;
  void SetMaxDatagramSize(int64_t size) override;
  // Keeps the pointer without owning it, so stats must stay alive as long as the sender uses it.
  void SetRTTStatsProvider(const quic::RTTStats* stats) override { rttStats_ = stats; }
  Time TimeUntilSend(int64_t) override { return pacer_.TimeUntilSend(); }

  int64_t SlowStartThreshold() const { return slowStartThreshold_; }
  const Cubic& CubicState() const { return cubic_; }

 private:
  bool isCwndLimited(int64_t bytesInFlight);
  void maybeIncreaseCwnd(int64_t ackedBytes, int64_t priorInFlight, Time eventTime);
  int64_t minCongestionWindow() const { return 2 * maxDatagramSize_; }
  int64_t maxCongestionWindow() const { return 20000 * maxDatagramSize_; }

  HybridSlowStart hybridSlowStart_;
  const quic::RTTStats* rttStats_ = nullptr;
  Cubic cubic_;
  // Held by reference; the clock must outlive the sender.
  const Clock& clock_;
  bool reno_;
  int64_t largestSentPacketNumber_ = -1;
  int64_t largestAckedPacketNumber_ = -1;
  // The highest number sent when the window was last cut. It drives both InRecovery and the check
  // for repeated losses.
  int64_t largestSentAtLastCutback_ = -1;
  int64_t congestionWindow_;
  // Practically infinite, so slow start runs until a loss, a timeout or HyStart sets a real
  // threshold.
  int64_t slowStartThreshold_ = (int64_t{1} << 62) - 1;
  // Used by Reno only: packets acknowledged since the last increase or cut.
  int64_t numAckedPackets_ = 0;
  int64_t initialCongestionWindow_;
  int64_t maxDatagramSize_;
  // Must stay behind rttStats_ in this order: its constructor already calls BandwidthEstimate,
  // which reads that pointer. The callback captures this, so the sender must not be copied or
  // moved.
  Pacer pacer_;
};

std::unique_ptr<CubicSender> NewCubicSender(const Clock& clock, bool reno, int64_t initialMaxDatagramSize,
                                            int64_t initialCongestionWindow, int64_t maxCongestionWindow);

}  // namespace core::transport::tuic::congestion
