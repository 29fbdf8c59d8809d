/*
 * Estimates the path's delivery rate from single packets. Sending stores a snapshot of the running
 * totals and of the latest acknowledged packet; acknowledging takes the snapshot out and compares
 * it with the present totals, while a loss only takes it out and counts the bytes. Packets must
 * therefore be reported as sent before they are acknowledged or lost, and a packet yields at most
 * one result.
 */
#include "core/transport/tuic/congestion/sampler.hpp"

#include <algorithm>

namespace core::transport::tuic::congestion {

// A sender never has more than this many packets in flight; a number further ahead is refused
// rather than growing the table without bound.
constexpr int64_t kMaxTrackedPackets = 1 << 16;

bool ConnectionStates::Insert(const ConnectionStateOnSentPacket& s) {
  if (entries_.empty()) {
    first_ = s.packetNumber;
  } else if (s.packetNumber < first_) {
    // Numbers before the oldest entry have no place, as the table grows only at the back.
    return false;
  }
  const int64_t index = s.packetNumber - first_;
  if (index >= kMaxTrackedPackets) return false;
  if (index < static_cast<int64_t>(entries_.size())) {
    auto& slot = entries_[static_cast<size_t>(index)];
    if (slot) return false;
    slot = s;
    ++count_;
    return true;
  }
  // Fills skipped numbers with holes: with first_ 10 and one entry, packet 13 has index 3, so 11
  // and 12 become empty slots.
  entries_.resize(static_cast<size_t>(index));
  entries_.emplace_back(s);
  ++count_;
  return true;
}

std::optional<ConnectionStateOnSentPacket> ConnectionStates::Remove(int64_t pn) {
  if (entries_.empty() || pn < first_ || pn - first_ >= static_cast<int64_t>(entries_.size())) return std::nullopt;
  auto& slot = entries_[static_cast<size_t>(pn - first_)];
  if (!slot) return std::nullopt;
  auto out = std::move(slot);
  // Moving from an optional leaves it engaged, so it must be emptied for the loop below to see a
  // hole.
  slot.reset();
  --count_;
  // Keeps the front occupied, so first_ remains the oldest packet held.
  while (!entries_.empty() && !entries_.front()) {
    entries_.pop_front();
    ++first_;
  }
  return out;
}

void BandwidthSampler::OnPacketSent(Time sentTime, int64_t packetNumber, int64_t bytes, int64_t bytesInFlight,
                                    bool retransmittable) {
  lastSendPacket_ = packetNumber;
  if (!retransmittable) return;
  totalBytesSent_ += bytes;
  // With nothing in flight, this packet starts a new measurement: it is its own reference.
  if (bytesInFlight == 0) {
    lastAckedPacketAckTime_ = sentTime;
    lastAckedPacketSentTime_ = sentTime;
    totalBytesSentAtLastAckedPacket_ = totalBytesSent_;
  }
  ConnectionStateOnSentPacket s;
  s.packetNumber = packetNumber;
  s.sendTime = sentTime;
  s.size = bytes;
  s.totalBytesSentAtLastAckedPacket = totalBytesSentAtLastAckedPacket_;
  s.lastAckedPacketSentTime = lastAckedPacketSentTime_;
  s.lastAckedPacketAckTime = lastAckedPacketAckTime_;
  // The sent total already includes this packet; the acknowledged and lost totals are those before
  // its fate is known.
  s.sendTimeState = {true, isAppLimited_, totalBytesSent_, totalBytesAcked_, totalBytesLost_};
  (void)connectionStats_.Insert(s);
}

BandwidthSample BandwidthSampler::OnPacketAcked(Time ackTime, int64_t packetNumber) {
  auto entry = connectionStats_.Remove(packetNumber);
  // Unknown or already settled packets leave the totals alone and give bandwidth 0.
  if (!entry) return {};
  const auto& sent = *entry;
  totalBytesAcked_ += sent.size;
  // This packet becomes the reference for later sends, even when it gives no sample itself.
  totalBytesSentAtLastAckedPacket_ = sent.sendTimeState.totalBytesSent;
  lastAckedPacketSentTime_ = sent.sendTime;
  lastAckedPacketAckTime_ = ackTime;
  // Only a packet sent after the mark shows that the quiet phase has passed.
  if (isAppLimited_ && packetNumber > endOfAppLimitedPhase_) isAppLimited_ = false;
  if (sent.lastAckedPacketSentTime == Time{}) return {};

  // Stays unlimited for a packet that is its own reference, where no send interval exists, so the
  // acknowledgement rate alone decides.
  Bandwidth sendRate = kInfiniteBandwidth;
  if (sent.sendTime > sent.lastAckedPacketSentTime) {
    sendRate = BandwidthFromDelta(sent.sendTimeState.totalBytesSent - sent.totalBytesSentAtLastAckedPacket,
                                  sent.sendTime - sent.lastAckedPacketSentTime);
  }
  if (ackTime <= sent.lastAckedPacketAckTime) return {};
  const Bandwidth ackRate =
      BandwidthFromDelta(totalBytesAcked_ - sent.sendTimeState.totalBytesAcked, ackTime - sent.lastAckedPacketAckTime);
  // The lower rate wins, because acknowledgements arriving in a bunch would overstate the path.
  // 12000 bytes sent in 10 ms but 10000 acknowledged in 10 ms give 8 Mbit/s, not 9.6.
  return {std::min(sendRate, ackRate), ackTime - sent.sendTime, sent.sendTimeState};
}

SendTimeState BandwidthSampler::OnPacketLost(int64_t packetNumber) {
  auto entry = connectionStats_.Remove(packetNumber);
  if (!entry) return {};
  totalBytesLost_ += entry->size;
  return entry->sendTimeState;
}

void BandwidthSampler::OnAppLimited() {
  isAppLimited_ = true;
  // Packets up to this one belong to the limited phase.
  endOfAppLimitedPhase_ = lastSendPacket_;
}

}  // namespace core::transport::tuic::congestion
