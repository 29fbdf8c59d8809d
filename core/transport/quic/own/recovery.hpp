// The pieces of loss recovery that hold no connection state: the received packet numbers as
// ranges, a decoded ACK frame, and the RTT estimator the congestion controller reads.
#pragma once

#include <cstdint>
#include <deque>
#include <vector>
#include <utility>

#include "core/transport/quic/congestion.hpp"
#include "core/transport/quic/wire/codec.hpp"

namespace core::transport::quic::own {

using namespace std::chrono_literals;

// A FIFO of few elements on a vector: nothing is allocated while it is empty (a std::deque
// allocates at construction, which idle connections pay for many times over), and the moves
// of pop_front cost little for the handful of elements these hold.
template <class T>
class SmallQueue : public std::vector<T> {
 public:
  void pop_front() { this->erase(this->begin()); }
};

// A FIFO of many elements on a vector read from a head index: pushing and popping allocate
// nothing once it has grown to what the connection keeps in flight (a std::deque allocates a
// block every few elements, and at construction), and it stays random-access for searches.
// Popping may move the elements (iterators are then invalid).
template <class T>
class FifoVector {
 public:
  using iterator = typename std::vector<T>::iterator;
  using const_iterator = typename std::vector<T>::const_iterator;
  iterator begin() { return v_.begin() + static_cast<std::ptrdiff_t>(head_); }
  iterator end() { return v_.end(); }
  const_iterator begin() const { return v_.begin() + static_cast<std::ptrdiff_t>(head_); }
  const_iterator end() const { return v_.end(); }
  bool empty() const { return head_ == v_.size(); }
  size_t size() const { return v_.size() - head_; }
  T& front() { return v_[head_]; }
  void push_back(const T& x) { v_.push_back(x); }
  void pop_front() {
    if (++head_ == v_.size()) {
      clear();
    } else if (head_ >= 64 && head_ * 2 >= v_.size()) {
      v_.erase(v_.begin(), v_.begin() + static_cast<std::ptrdiff_t>(head_));
      head_ = 0;
    }
  }
  void clear() {
    v_.clear();
    head_ = 0;
  }
  void shrink_to_fit() {
    v_.erase(v_.begin(), v_.begin() + static_cast<std::ptrdiff_t>(head_));
    head_ = 0;
    v_.shrink_to_fit();
  }

 private:
  std::vector<T> v_;
  size_t head_ = 0;
};

// Received packet numbers as disjoint ranges [lo, hi], the highest first, at most kMax of them
// (the oldest go: the peer stops asking about them long before).
class AckRanges {
 public:
  static constexpr size_t kMax = 32;
  // False for a duplicate.
  bool Add(uint64_t pn);
  bool Contains(uint64_t pn) const;
  bool Empty() const { return r_.empty(); }
  uint64_t Largest() const { return r_.front().second; }
  const std::vector<std::pair<uint64_t, uint64_t>>& Ranges() const { return r_; }

 private:
  std::vector<std::pair<uint64_t, uint64_t>> r_;
};

// An ACK frame's ranges, highest first; decoded without allocating.
struct AckFrame {
  static constexpr size_t kMaxRanges = 64;
  uint64_t largest = 0;
  uint64_t delay = 0;  // raw, before the exponent
  size_t n = 0;
  std::pair<uint64_t, uint64_t> ranges[kMaxRanges];  // [lo, hi]
};
// Reads the frame after its type byte; false when malformed (a range below zero, say). Ranges
// beyond kMaxRanges are read and dropped (their packets count as unacknowledged for now).
bool ReadAck(wire::Reader& r, bool ecn, AckFrame& out);
void WriteAck(wire::Writer& w, const AckRanges& ranges, uint64_t delay);

class RTTEstimator final : public RTTStats {
 public:
  RTT SmoothedRTT() const override { return hasSample_ ? smoothed_ : RTT{}; }
  RTT MinRTT() const override { return min_; }
  RTT LatestRTT() const override { return latest_; }
  RTT Var() const { return var_; }
  RTT SmoothedOrInitial() const { return smoothed_; }
  bool HasSample() const { return hasSample_; }
  void Update(RTT sample, RTT ackDelay, bool confirmed, RTT maxAckDelay);

 private:
  bool hasSample_ = false;
  RTT latest_{}, min_{};
  RTT smoothed_ = 333ms;
  RTT var_ = 333ms / 2;
};

}  // namespace core::transport::quic::own
