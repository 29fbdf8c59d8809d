// The clock, the bandwidth unit and the pacer the TUIC congestion controllers share.
//
//   Pacer p([&] { return sender.BandwidthEstimate(); });
//   if (p.Budget(clock.Now()) >= size) { send(); p.SentPacket(clock.Now(), size); }
//   else wakeAt(p.TimeUntilSend());
#pragma once

#include <cstdint>
#include <functional>
#include <limits>

#include "core/common/net/addr.hpp"
#include "core/transport/quic/congestion.hpp"

namespace core::transport::tuic::congestion {

using quic::RTT;
using quic::Time;

class Clock {
 public:
  virtual ~Clock() = default;
  virtual Time Now() const = 0;
};

// The monotonic clock of the process: a controller measures intervals, and a wall clock that
// jumps would turn them negative.
class DefaultClock final : public Clock {
 public:
  Time Now() const override;
};
// The one DefaultClock, for controllers that take a clock by reference.
const Clock& SystemClock();

// Bits per second; the largest value stands for unlimited.
using Bandwidth = uint64_t;
constexpr Bandwidth kInfiniteBandwidth = std::numeric_limits<uint64_t>::max();

// (bytes * 10^9 / nanoseconds) * 8, in integers; unlimited over a duration that is not positive.
Bandwidth BandwidthFromDelta(int64_t bytes, std::chrono::nanoseconds delta);

constexpr int64_t kInitialMaxDatagramSize = 1252;

// Spreads packets over time at 1.25 times the controller's estimate, allowing bursts of at
// least ten datagrams (or 2 ms at the rate).
class Pacer {
 public:
  explicit Pacer(std::function<Bandwidth()> bandwidth);

  void SentPacket(Time sendTime, int64_t size);
  // The bytes that may go at now.
  int64_t Budget(Time now) const;
  // When the next full-size packet may go; Time{} means at once.
  Time TimeUntilSend() const;
  void SetMaxDatagramSize(int64_t size) { maxDatagramSize_ = size; }

 private:
  // Bytes per second, capped so that the products below stay in range.
  uint64_t adjustedBandwidth() const;
  int64_t maxBurstSize() const;

  int64_t budgetAtLastSent_;
  int64_t maxDatagramSize_ = kInitialMaxDatagramSize;
  Time lastSentTime_{};
  std::function<Bandwidth()> bandwidth_;
};

// The first datagram size of a connection to addr: 1252 for IPv4 (also mapped into IPv6), 1232
// for IPv6, 1200 for an address that is not UDP.
int64_t GetInitialPacketSize(const common::net::Addr& addr);

}  // namespace core::transport::tuic::congestion
