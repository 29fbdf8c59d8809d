/*
 * Tracks received packet numbers as ranges, converts them to and from ACK frames, and smooths
 * round-trip samples. The receive path adds the number of a packet once it is opened, and drops
 * the packet if Add returns false; the send path later writes those ranges out. ReadAck and
 * WriteAck share one gap encoding, so they must change together.
 */
#include "core/transport/quic/own/recovery.hpp"

#include <algorithm>

namespace core::transport::quic::own {

bool AckRanges::Add(uint64_t pn) {
  for (size_t i = 0; i < r_.size(); ++i) {
    auto& [lo, hi] = r_[i];
    if (pn >= lo && pn <= hi) return false;
    if (pn == hi + 1) {
      hi = pn;
      // Joins the range above?
      if (i > 0 && r_[i - 1].first == pn + 1) {
        r_[i - 1].first = lo;
        r_.erase(r_.begin() + static_cast<std::ptrdiff_t>(i));
      }
      return true;
    }
    if (pn + 1 == lo) {
      lo = pn;
      // Filling a one-packet hole merges both neighbours: with [7,9] and [3,5] held, 6 gives
      // [3,9].
      if (i + 1 < r_.size() && r_[i + 1].second + 1 == pn) {
        lo = r_[i + 1].first;
        r_.erase(r_.begin() + static_cast<std::ptrdiff_t>(i + 1));
      }
      return true;
    }
    if (pn > hi) {
      r_.insert(r_.begin() + static_cast<std::ptrdiff_t>(i), {pn, pn});
      if (r_.size() > kMax) r_.pop_back();
      return true;
    }
  }
  if (r_.size() >= kMax) return true;  // older than every range kept: taken as new, not tracked
  r_.emplace_back(pn, pn);
  return true;
}

bool AckRanges::Contains(uint64_t pn) const {
  return std::any_of(r_.begin(), r_.end(), [pn](const auto& x) { return pn >= x.first && pn <= x.second; });
}

bool ReadAck(wire::Reader& r, bool ecn, AckFrame& out) {
  out.largest = r.Varint();
  out.delay = r.Varint();
  const uint64_t count = r.Varint();
  const uint64_t first = r.Varint();
  if (!r.Ok() || first > out.largest) return false;
  out.n = 0;
  out.ranges[out.n++] = {out.largest - first, out.largest};
  uint64_t lo = out.largest - first;
  for (uint64_t i = 0; i < count; ++i) {
    const uint64_t gap = r.Varint();
    const uint64_t len = r.Varint();
    // A gap is stored as the missing packets less one: below lo 10, gap 0 puts hi at 8, with only
    // 9 missing.
    if (!r.Ok() || gap + 2 > lo) return false;
    const uint64_t hi = lo - gap - 2;
    if (len > hi) return false;
    lo = hi - len;
    if (out.n < AckFrame::kMaxRanges) out.ranges[out.n++] = {lo, hi};
  }
  if (ecn) {
    (void)r.Varint();
    (void)r.Varint();
    (void)r.Varint();
  }
  return r.Ok();
}

// Needs at least one range, which the caller checks.
void WriteAck(wire::Writer& w, const AckRanges& ranges, uint64_t delay) {
  const auto& rs = ranges.Ranges();
  w.U8(0x02);
  w.Varint(rs.front().second);
  w.Varint(delay);
  w.Varint(rs.size() - 1);
  w.Varint(rs.front().second - rs.front().first);
  for (size_t i = 1; i < rs.size(); ++i) {
    // Cannot wrap, because Add merges ranges that touch.
    w.Varint(rs[i - 1].first - rs[i].second - 2);
    w.Varint(rs[i].second - rs[i].first);
  }
}

void RTTEstimator::Update(RTT sample, RTT ackDelay, bool confirmed, RTT maxAckDelay) {
  if (sample.count() <= 0) sample = 1us;
  latest_ = sample;
  if (!hasSample_) {
    hasSample_ = true;
    min_ = sample;
    smoothed_ = sample;
    var_ = sample / 2;
    return;
  }
  min_ = std::min(min_, sample);
  if (confirmed) ackDelay = std::min(ackDelay, maxAckDelay);
  RTT adjusted = sample;
  // The peer's delay is taken off only if the result stays at or above the minimum: with minimum
  // 20ms and delay 5ms, 30ms becomes 25ms but 24ms stays.
  if (sample >= min_ + ackDelay) adjusted = sample - ackDelay;
  const RTT diff = smoothed_ > adjusted ? smoothed_ - adjusted : adjusted - smoothed_;
  var_ = (3 * var_ + diff) / 4;
  smoothed_ = (7 * smoothed_ + adjusted) / 8;
}

}  // namespace core::transport::quic::own
