// Delivery-rate samples per acknowledged packet, and the windowed filter that keeps the best
// three over a window (of rounds, for BBR).
//
//   sampler.OnPacketSent(now, pn, bytes, inFlight, true);
//   auto s = sampler.OnPacketAcked(ackTime, pn);          // s.bandwidth, s.rtt
//   WindowedFilter<Bandwidth> maxBw(10); maxBw.Update(s.bandwidth, round);
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <optional>

#include "core/transport/tuic/congestion/pacer.hpp"

namespace core::transport::tuic::congestion {

struct SendTimeState {
  bool isValid = false;
  bool isAppLimited = false;
  int64_t totalBytesSent = 0;
  int64_t totalBytesAcked = 0;
  int64_t totalBytesLost = 0;
};

struct BandwidthSample {
  Bandwidth bandwidth = 0;
  RTT rtt = RTT::max();  // the largest duration: no RTT in this sample
  SendTimeState stateAtSend;
};

struct ConnectionStateOnSentPacket {
  int64_t packetNumber = 0;
  Time sendTime{};
  int64_t size = 0;
  int64_t totalBytesSentAtLastAckedPacket = 0;
  Time lastAckedPacketSentTime{};
  Time lastAckedPacketAckTime{};
  SendTimeState sendTimeState;
};

// The packets in flight by number. Numbers only grow, so the table is a run from the oldest
// packet still held; acknowledged and lost ones leave holes that close from the front.
class ConnectionStates {
 public:
  bool Insert(const ConnectionStateOnSentPacket& s);
  // Takes the packet's entry out; none when it has no entry.
  std::optional<ConnectionStateOnSentPacket> Remove(int64_t pn);
  size_t Size() const { return count_; }

 private:
  int64_t first_ = 0;  // number of entries_[0]
  std::deque<std::optional<ConnectionStateOnSentPacket>> entries_;
  size_t count_ = 0;
};

class BandwidthSampler {
 public:
  void OnPacketSent(Time sentTime, int64_t packetNumber, int64_t bytes, int64_t bytesInFlight, bool retransmittable);
  BandwidthSample OnPacketAcked(Time ackTime, int64_t packetNumber);
  SendTimeState OnPacketLost(int64_t packetNumber);
  void OnAppLimited();

  bool IsAppLimited() const { return isAppLimited_; }
  int64_t TotalBytesAcked() const { return totalBytesAcked_; }
  int64_t TotalBytesSent() const { return totalBytesSent_; }
  int64_t TotalBytesLost() const { return totalBytesLost_; }

 private:
  int64_t totalBytesSent_ = 0;
  int64_t totalBytesAcked_ = 0;
  int64_t totalBytesLost_ = 0;
  int64_t totalBytesSentAtLastAckedPacket_ = 0;
  Time lastAckedPacketSentTime_{};
  Time lastAckedPacketAckTime_{};
  int64_t lastSendPacket_ = 0;
  bool isAppLimited_ = false;
  int64_t endOfAppLimitedPhase_ = 0;
  ConnectionStates connectionStats_;
};

// The best, second and third best samples of the last window, best first; "better or equal"
// is the comparator's (greater-or-equal for a maximum filter).
template <class T, class Compare = std::greater_equal<T>>
class WindowedFilter {
 public:
  struct Sample {
    T sample{};
    int64_t time = 0;
  };

  explicit WindowedFilter(int64_t windowLength) : windowLength_(windowLength) {}

  void Update(T s, int64_t t) {
    auto& e = estimates_;
    if (e[0].time == 0 || better(s, e[0].sample) || t - e[2].time > windowLength_) {
      Reset(s, t);
      return;
    }
    if (better(s, e[1].sample)) {
      e[1] = {s, t};
      e[2] = e[1];
    } else if (better(s, e[2].sample)) {
      e[2] = {s, t};
    }
    if (t - e[0].time > windowLength_) {
      e[0] = e[1];
      e[1] = e[2];
      e[2] = {s, t};
      if (t - e[0].time > windowLength_) {
        e[0] = e[1];
        e[1] = e[2];
      }
      return;
    }
    if (e[1].sample == e[0].sample && t - e[1].time > (windowLength_ >> 2)) {
      e[1] = {s, t};
      e[2] = e[1];
      return;
    }
    if (e[2].sample == e[1].sample && t - e[2].time > (windowLength_ >> 1)) e[2] = {s, t};
  }

  void Reset(T s, int64_t t) { estimates_.fill({s, t}); }
  void SetWindowLength(int64_t length) { windowLength_ = length; }
  T GetBest() const { return estimates_[0].sample; }
  T GetSecondBest() const { return estimates_[1].sample; }
  T GetThirdBest() const { return estimates_[2].sample; }
  const std::array<Sample, 3>& Estimates() const { return estimates_; }

 private:
  bool better(const T& a, const T& b) const { return Compare{}(a, b); }
  int64_t windowLength_;
  std::array<Sample, 3> estimates_{};
};

}  // namespace core::transport::tuic::congestion
