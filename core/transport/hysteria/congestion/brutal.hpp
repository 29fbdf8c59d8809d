// The Brutal congestion controller of a Hysteria connection: it does not probe for capacity but
// sends at the rate the server granted, and divides its window and pacing rate by the share of
// packets acknowledged over the last four seconds (never below 0.8), so that it sends more the
// more is lost.
//
//   (*conn)->SetCongestionController(std::make_unique<BrutalSender>(grantedBytesPerSecond));
#pragma once

#include <array>
#include <cstdint>
#include <functional>

#include "core/transport/quic/congestion.hpp"

namespace core::transport::hysteria::congestion {

using quic::Time;

inline constexpr int64_t kInitialMaxDatagramSize = 1252;
// The window before the first RTT sample.
inline constexpr int64_t kInitialCongestionWindow = 10240;

// Spreads a window's packets over time at the controller's bandwidth (bytes per second), with
// bursts of two milliseconds' worth or ten datagrams, whichever is larger.
class pacer {
 public:
  explicit pacer(std::function<int64_t()> getBandwidth);

  // The bytes that may go at now.
  int64_t Budget(Time now) const;
  void SentPacket(Time now, int64_t bytes);
  // When the next full datagram may go; Time{} means at once.
  Time TimeUntilSend() const;
  void SetMaxDatagramSize(int64_t size) { maxDatagramSize_ = size; }

 private:
  int64_t maxBurstSize() const;
  int64_t bandwidth() const;

  int64_t budgetAtLastSent_ = 10 * kInitialMaxDatagramSize;
  int64_t maxDatagramSize_ = kInitialMaxDatagramSize;
  Time lastSentTime_{};
  std::function<int64_t()> getBandwidth_;
};

class BrutalSender final : public quic::CongestionController {
 public:
  // The clock counts the seconds of the acknowledgement-rate slots; losses carry no time of
  // their own and take it from there. Tests pass a clock of their own.
  using Clock = std::function<Time()>;
  explicit BrutalSender(int64_t bps, Clock now = {});

  bool CanSend(int64_t bytesInFlight) override;
  int64_t GetCongestionWindow() override;
  bool HasPacingBudget() override;
  bool InRecovery() override { return false; }
  bool InSlowStart() override { return false; }
  void MaybeExitSlowStart() override {}
  void OnPacketAcked(int64_t number, int64_t ackedBytes, int64_t priorInFlight, Time eventTime) override;
  void OnPacketLost(int64_t number, int64_t lostBytes, int64_t priorInFlight) override;
  void OnPacketSent(Time sentTime, int64_t bytesInFlight, int64_t number, int64_t bytes, bool retransmittable) override;
  void OnRetransmissionTimeout(bool) override {}
  void SetMaxDatagramSize(int64_t size) override;
  void SetRTTStatsProvider(const quic::RTTStats* stats) override { rttStats_ = stats; }
  Time TimeUntilSend(int64_t bytesInFlight) override;

  double AckRate() const { return ackRate_; }
  // bps / ackRate, whole bytes per second: what the pacer spends.
  int64_t PacingBandwidth() const;

 private:
  struct pktInfo {
    int64_t Timestamp = 0;
    uint64_t AckCount = 0;
    uint64_t LossCount = 0;
  };
  void count(Time at, bool ack);
  Time now() const;

  const quic::RTTStats* rttStats_ = nullptr;
  int64_t bps_;
  int64_t maxDatagramSize_ = kInitialMaxDatagramSize;
  pacer pacer_;
  std::array<pktInfo, 4> pktInfoSlots_{};
  double ackRate_ = 1.0;
  Clock now_;
};

}  // namespace core::transport::hysteria::congestion
