/*
 * Turns a bandwidth estimate into permission to send, as a byte budget that refills with time.
 * SentPacket stores what is left of the budget and when, Budget adds what the rate has earned
 * since, and TimeUntilSend inverts that calculation into a wake-up time. The rate is asked for
 * anew on each calculation, so a changed estimate takes effect without notice.
 */
#include "core/transport/tuic/congestion/pacer.hpp"

#include <algorithm>

namespace core::transport::tuic::congestion {

namespace {

using u128 = unsigned __int128;
constexpr int64_t kMaxInt64 = std::numeric_limits<int64_t>::max();

int64_t clampToInt64(u128 v) { return v > static_cast<u128>(kMaxInt64) ? kMaxInt64 : static_cast<int64_t>(v); }

}  // namespace

Time DefaultClock::Now() const { return std::chrono::steady_clock::now(); }

const Clock& SystemClock() {
  static const DefaultClock c;
  return c;
}

Bandwidth BandwidthFromDelta(int64_t bytes, std::chrono::nanoseconds delta) {
  if (delta.count() <= 0) return kInfiniteBandwidth;
  if (bytes <= 0) return 0;
  // Widened to 128 bits because bytes * 10^9 passes 64 bits from about 18 GB on.
  const u128 perSecond = static_cast<u128>(bytes) * 1'000'000'000u / static_cast<u128>(delta.count());
  const u128 bits = perSecond * 8;
  return bits >= kInfiniteBandwidth ? kInfiniteBandwidth : static_cast<Bandwidth>(bits);
}

Pacer::Pacer(std::function<Bandwidth()> bandwidth) : bandwidth_(std::move(bandwidth)) {
  // Calls the bandwidth callback already, so whatever it reads must be initialized before the
  // pacer.
  budgetAtLastSent_ = maxBurstSize();
}

uint64_t Pacer::adjustedBandwidth() const {
  // (bw / 8) * 5 / 4: for the unlimited value that is still below 2^62, so no product below
  // overflows 128 bits.
  const uint64_t a = bandwidth_() / 8 * 5 / 4;
  // At least 1, since TimeUntilSend divides by it.
  return std::max<uint64_t>(a, 1);
}

int64_t Pacer::maxBurstSize() const {
  const int64_t byRate = clampToInt64(static_cast<u128>(adjustedBandwidth()) * 2'000'000u / 1'000'000'000u);
  // At 1565000 bytes per second 2 ms earn only 3130 bytes, so ten datagrams, 12520 bytes, decide.
  return std::max(byRate, 10 * maxDatagramSize_);
}

int64_t Pacer::Budget(Time now) const {
  if (lastSentTime_ == Time{}) return maxBurstSize();
  // A now before the last send earns nothing instead of wrapping to a huge unsigned value.
  const auto elapsed = std::max<int64_t>((now - lastSentTime_).count(), 0);
  const u128 gained = static_cast<u128>(adjustedBandwidth()) * static_cast<u128>(elapsed) / 1'000'000'000u;
  const u128 budget = static_cast<u128>(std::max<int64_t>(budgetAtLastSent_, 0)) + gained;
  return std::min(maxBurstSize(), clampToInt64(budget));
}

void Pacer::SentPacket(Time sendTime, int64_t size) {
  const int64_t budget = Budget(sendTime);
  // An oversized packet empties the budget but leaves no debt.
  budgetAtLastSent_ = size > budget ? 0 : budget - size;
  lastSentTime_ = sendTime;
}

Time Pacer::TimeUntilSend() const {
  if (budgetAtLastSent_ >= maxDatagramSize_) return Time{};
  const u128 missing = static_cast<u128>(maxDatagramSize_ - budgetAtLastSent_) * 1'000'000'000u;
  const u128 a = adjustedBandwidth();
  // Rounded up so that the budget suffices on waking. 1252 missing bytes at 1565000 per second
  // take 800000 ns, which the next step raises to the 1 ms minimum.
  const int64_t wait = clampToInt64((missing + a - 1) / a);
  return lastSentTime_ +
         std::max<std::chrono::nanoseconds>(std::chrono::milliseconds(1), std::chrono::nanoseconds(wait));
}

int64_t GetInitialPacketSize(const common::net::Addr& addr) {
  if (addr.network.rfind("udp", 0) != 0 || !addr.ip) return 1200;
  return common::net::Unmap(addr.ip->addr).is_v4() ? 1252 : 1232;
}

}  // namespace core::transport::tuic::congestion
