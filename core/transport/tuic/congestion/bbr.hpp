// The "bbr" controller: BBR's modes and filters, with the window following a bandwidth
// estimate taken from the window itself and the smoothed RTT, a round ending at every
// acknowledgement of a higher packet number, no pacing-gain cycle and no loss recovery.
#pragma once

#include <memory>

#include "core/transport/quic/congestion.hpp"
#include "core/transport/tuic/congestion/pacer.hpp"
#include "core/transport/tuic/congestion/sampler.hpp"

namespace core::transport::tuic::congestion {

// STARTUP leads to DRAIN when bandwidth stops growing, and DRAIN to PROBE_BW when the flight fits
// the target. PROBE_RTT can interrupt each of the others, and returns to PROBE_BW or STARTUP
// depending on whether full bandwidth was found.
enum class BBRMode { STARTUP = 0, DRAIN = 1, PROBE_BW = 2, PROBE_RTT = 3 };

// Keeps a reference to the clock and a plain pointer to the RTT statistics, so both must outlive
// their use here. The class takes no lock: calls must not overlap.
class BBRSender final : public quic::CongestionController {
 public:
  // maxCongestionWindow takes no part in the behaviour (the window's cap is 10000 datagrams).
  BBRSender(const Clock& clock, int64_t initialMaxDatagramSize, int64_t initialCongestionWindow,
            int64_t maxCongestionWindow);

  Bandwidth BandwidthEstimate() const;

  bool CanSend(int64_t bytesInFlight) override;
  int64_t GetCongestionWindow() override { return congestionWindow(); }
  bool HasPacingBudget() override;
  bool InRecovery() override { return false; }
  bool InSlowStart() override { return mode_ == BBRMode::STARTUP; }
  void MaybeExitSlowStart() override {}
  void OnPacketAcked(int64_t number, int64_t ackedBytes, int64_t priorInFlight, Time eventTime) override;
  void OnPacketLost(int64_t number, int64_t lostBytes, int64_t priorInFlight) override;
  void OnPacketSent(Time sentTime, int64_t bytesInFlight, int64_t number, int64_t bytes, bool retransmittable) override;
  void OnRetransmissionTimeout(bool) override {}
  void SetMaxDatagramSize(int64_t size) override;
  void SetRTTStatsProvider(const quic::RTTStats* stats) override { rttStats_ = stats; }
  Time TimeUntilSend(int64_t bytesInFlight) override;

  // For tests and diagnostics.
  BBRMode Mode() const { return mode_; }
  RTT MinRTT() const { return minRtt_; }
  double CongestionWindowGain() const { return congestionWindowGain_; }
  // Differs from GetCongestionWindow() only in PROBE_RTT, where that one reports four datagrams.
  int64_t RawCongestionWindow() const { return congestionWindow_; }
  bool IsAtFullBandwidth() const { return isAtFullBandwidth_; }
  int64_t RoundTripCount() const { return roundTripCount_; }
  int64_t GetTargetCongestionWindow(double gain) const;

 private:
  int64_t congestionWindow() const;
  int64_t minCongestionWindow() const { return 4 * maxDatagramSize_; }
  void updateAckAggregationBytes(Time ackTime, int64_t newlyAcked);
  void checkFullBandwidth();
  void maybeExitStartupOrDrain();
  void maybeEnterOrExitProbeRtt(Time now, bool roundStart, bool minRttExpired);
  void calculateCongestionWindow(int64_t newlyAcked);

  BBRMode mode_ = BBRMode::STARTUP;
  const Clock& clock_;
  const quic::RTTStats* rttStats_ = nullptr;
  // The value last passed to CanSend, TimeUntilSend or OnPacketSent. Acks and losses do not
  // refresh it, so their mode decisions rest on the latest of those calls.
  int64_t bytesInFlight_ = 0;
  BandwidthSampler sampler_;
  int64_t roundTripCount_ = 0;
  int64_t lastSendPacket_ = 0;
  int64_t currentRoundTripEnd_ = 0;
  // Feeds the expected bytes in updateAckAggregationBytes; the window target uses
  // BandwidthEstimate() instead.
  WindowedFilter<Bandwidth> maxBandwidth_;
  // Largest recent ack excess in bytes, added to the window target once full bandwidth is reached.
  WindowedFilter<int64_t> maxAckHeight_;
  Time aggregationEpochStartTime_{};
  int64_t aggregationEpochBytes_ = 0;
  // Zero means no sample yet; targets then assume 100 ms.
  RTT minRtt_{};
  Time minRttTimestamp_{};
  int64_t congestionWindow_;
  int64_t initialCongestionWindow_;
  double congestionWindowGain_ = 1.0;
  // Stays set once true, so a later PROBE_RTT returns to PROBE_BW and not to STARTUP.
  bool isAtFullBandwidth_ = false;
  int64_t roundsWithoutBandwidthGain_ = 0;
  Bandwidth bandwidthAtLastRound_ = 0;
  bool lastSampleIsAppLimited_ = false;
  bool exitingQuiescence_ = false;
  // Time{} means the flight has not yet drained and the 200 ms have not begun.
  Time exitProbeRttAt_{};
  bool probeRttRoundPassed_ = false;
  int64_t maxDatagramSize_;
  Pacer pacer_;
};

std::unique_ptr<BBRSender> NewBBRSender(const Clock& clock, int64_t initialMaxDatagramSize,
                                        int64_t initialCongestionWindow, int64_t maxCongestionWindow);

}  // namespace core::transport::tuic::congestion
