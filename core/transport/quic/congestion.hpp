// The sender-side congestion controller a QUIC connection runs. The transport has its own; a
// caller installs another at creation (Config::Congestion) or replaces it on a live connection
// (Connection::SetCongestionController), and from then on the transport sends no packet the
// controller and its pacer do not allow.
//
// The transport calls one connection's controller from one task at a time, so a controller
// needs no lock. It hands the RTT statistics over first (SetRTTStatsProvider); they stay valid
// for as long as the controller is installed.
//
//   class Fixed final : public quic::CongestionController { ... };
//   cfg.Congestion = [] { return std::make_unique<Fixed>(); };
//   (*conn)->SetCongestionController(std::make_unique<Fixed>());   // after the handshake
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

namespace core::transport::quic {

// Controller time: the monotonic clock. The zero value (Time{}) means "none" or, from
// TimeUntilSend, "at once".
using Time = std::chrono::steady_clock::time_point;
using RTT = std::chrono::nanoseconds;

// The connection's RTT measurements; each is zero until the first sample.
class RTTStats {
 public:
  virtual ~RTTStats() = default;
  virtual RTT SmoothedRTT() const = 0;
  virtual RTT MinRTT() const = 0;
  virtual RTT LatestRTT() const = 0;
};

// Byte counts and packet numbers are signed 64-bit, as the transport keeps them.
class CongestionController {
 public:
  virtual ~CongestionController() = default;
  // May a packet go with this many bytes in flight?
  virtual bool CanSend(int64_t bytesInFlight) = 0;
  virtual int64_t GetCongestionWindow() = 0;
  // May the pacer send now?
  virtual bool HasPacingBudget() = 0;
  virtual bool InRecovery() = 0;
  virtual bool InSlowStart() = 0;
  // Called once per acknowledgement, before the packets it acknowledges are reported.
  virtual void MaybeExitSlowStart() = 0;
  virtual void OnPacketAcked(int64_t number, int64_t ackedBytes, int64_t priorInFlight, Time eventTime) = 0;
  virtual void OnPacketLost(int64_t number, int64_t lostBytes, int64_t priorInFlight) = 0;
  // bytesInFlight is the count before this packet.
  virtual void OnPacketSent(Time sentTime, int64_t bytesInFlight, int64_t number, int64_t bytes,
                            bool retransmittable) = 0;
  virtual void OnRetransmissionTimeout(bool packetsRetransmitted) = 0;
  // The largest UDP payload the path carries; it only grows.
  virtual void SetMaxDatagramSize(int64_t size) = 0;
  virtual void SetRTTStatsProvider(const RTTStats* stats) = 0;
  // The earliest time the next packet may go; Time{} means at once.
  virtual Time TimeUntilSend(int64_t bytesInFlight) = 0;
};
using CongestionControllerPtr = std::unique_ptr<CongestionController>;

// Makes one connection's controller.
using CongestionFactory = std::function<CongestionControllerPtr()>;

}  // namespace core::transport::quic
