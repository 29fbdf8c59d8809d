/*
 * Answers a QUIC sender's questions of how much may be in flight, whether a datagram may go now
 * and when the next one may. Acknowledgements and losses are counted by second, and each one
 * recomputes ackRate_, which both the window and the pacing rate divide by. The pacer holds no
 * rate of its own: it asks for the bandwidth through a callback whenever it needs it, so a new
 * ackRate_ also reprices the time already elapsed since the last send.
 */
#include "core/transport/hysteria/congestion/brutal.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>

namespace core::transport::hysteria::congestion {

namespace {

using i128 = __int128;
constexpr int64_t kMaxInt64 = std::numeric_limits<int64_t>::max();
// Has to equal the length of pktInfoSlots_, which count indexes modulo this value.
constexpr int kSlots = 4;
// Fewer samples than this say nothing about the loss rate.
constexpr uint64_t kMinSampleCount = 50;
constexpr double kMinAckRate = 0.8;
constexpr double kWindowMultiplier = 1.5;

int64_t secondOf(Time t) { return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count(); }

}  // namespace

pacer::pacer(std::function<int64_t()> getBandwidth) : getBandwidth_(std::move(getBandwidth)) {}

int64_t pacer::bandwidth() const { return std::max<int64_t>(getBandwidth_(), 0); }

int64_t pacer::maxBurstSize() const {
  const int64_t byRate = static_cast<int64_t>(static_cast<i128>(bandwidth()) * 2'000'000 / 1'000'000'000);
  return std::max(byRate, 10 * maxDatagramSize_);
}

int64_t pacer::Budget(Time now) const {
  // The zero time marks a pacer that has sent nothing yet.
  if (lastSentTime_ == Time{}) return maxBurstSize();
  const int64_t elapsed = std::max<int64_t>((now - lastSentTime_).count(), 0);
  // In 128 bits: a long pause at a high rate must not wrap around.
  const i128 budget = static_cast<i128>(budgetAtLastSent_) + static_cast<i128>(bandwidth()) * elapsed / 1'000'000'000;
  return static_cast<int64_t>(std::min<i128>(budget, maxBurstSize()));
}

void pacer::SentPacket(Time now, int64_t bytes) {
  const int64_t budget = Budget(now);
  // Overspending is forgiven rather than carried as debt, so the budget restarts from zero.
  budgetAtLastSent_ = budget < bytes ? 0 : budget - bytes;
  lastSentTime_ = now;
}

Time pacer::TimeUntilSend() const {
  if (budgetAtLastSent_ >= maxDatagramSize_) return Time{};
  const int64_t bw = bandwidth();
  // A quarter of the range leaves room to add the wait to lastSentTime_ without overflow.
  int64_t wait = kMaxInt64 / 4;  // no rate at all: as good as never
  if (bw > 0) {
    // Rounded up so that the budget covers the datagram when the wait ends: 1252 missing bytes at
    // 500,000 bytes per second take 2.504 ms.
    const double ns =
        std::ceil(static_cast<double>(maxDatagramSize_ - budgetAtLastSent_) * 1e9 / static_cast<double>(bw));
    wait = ns >= static_cast<double>(wait) ? wait : static_cast<int64_t>(ns);
  }
  const auto delay = std::max(std::chrono::nanoseconds(wait), std::chrono::nanoseconds(std::chrono::milliseconds(1)));
  return lastSentTime_ + delay;
}

// The callback captures this, so the sender must stay at the address where it was built. It reads
// ackRate_, which is initialised after pacer_, and so must not be called during construction.
BrutalSender::BrutalSender(int64_t bps, Clock now)
    : bps_(bps), pacer_([this] { return PacingBandwidth(); }), now_(std::move(now)) {}

Time BrutalSender::now() const { return now_ ? now_() : std::chrono::steady_clock::now(); }

int64_t BrutalSender::PacingBandwidth() const { return static_cast<int64_t>(static_cast<double>(bps_) / ackRate_); }

bool BrutalSender::CanSend(int64_t bytesInFlight) { return bytesInFlight < GetCongestionWindow(); }

int64_t BrutalSender::GetCongestionWindow() {
  quic::RTT rtt{};
  if (rttStats_) rtt = std::max(rttStats_->LatestRTT(), rttStats_->SmoothedRTT());
  if (rtt.count() <= 0) return kInitialCongestionWindow;
  const double seconds = std::chrono::duration<double>(rtt).count();
  const double window = static_cast<double>(bps_) * seconds * kWindowMultiplier / ackRate_;
  // Converting a double beyond the int64_t range is undefined, hence the clamp. At 1,000,000 bytes
  // per second, 40 ms and a rate of 0.8 the window is 75,000 bytes.
  return window >= static_cast<double>(kMaxInt64) ? kMaxInt64 : static_cast<int64_t>(window);
}

bool BrutalSender::HasPacingBudget() { return pacer_.Budget(now()) >= maxDatagramSize_; }

void BrutalSender::OnPacketAcked(int64_t, int64_t, int64_t, Time eventTime) { count(eventTime, true); }

void BrutalSender::OnPacketLost(int64_t, int64_t, int64_t) { count(now(), false); }

void BrutalSender::OnPacketSent(Time sentTime, int64_t, int64_t, int64_t bytes, bool) {
  pacer_.SentPacket(sentTime, bytes);
}

void BrutalSender::SetMaxDatagramSize(int64_t size) {
  maxDatagramSize_ = size;
  pacer_.SetMaxDatagramSize(size);
}

Time BrutalSender::TimeUntilSend(int64_t) { return pacer_.TimeUntilSend(); }

void BrutalSender::count(Time at, bool ack) {
  const int64_t s = secondOf(at);
  // The second modulo keeps the index in range for negative seconds: -1 gives slot 3.
  auto& slot = pktInfoSlots_[static_cast<size_t>(((s % kSlots) + kSlots) % kSlots)];
  if (slot.Timestamp == s) {
    ++(ack ? slot.AckCount : slot.LossCount);
  } else {
    slot = pktInfo{s, ack ? 1u : 0u, ack ? 0u : 1u};
  }
  uint64_t acks = 0, losses = 0;
  for (const auto& p : pktInfoSlots_) {
    // At second 104 this admits 100 and later, but 100 shares its slot with 104 and has just been
    // overwritten, so 101 to 104 remain.
    if (p.Timestamp < s - kSlots) continue;
    acks += p.AckCount;
    losses += p.LossCount;
  }
  if (acks + losses < kMinSampleCount) {
    ackRate_ = 1.0;
    return;
  }
  ackRate_ = std::max(static_cast<double>(acks) / static_cast<double>(acks + losses), kMinAckRate);
}

}  // namespace core::transport::hysteria::congestion
