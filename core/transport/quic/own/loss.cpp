// Acknowledgements, loss detection and probes of a connection, and its timers: the ACK delay,
// loss and probe timeouts, the idle timeout and keep-alives.
#include <algorithm>

#include "core/transport/quic/own/conn.hpp"
#include "core/transport/tuic/congestion/cubic.hpp"

namespace core::transport::quic::own {

namespace {

Time now() { return std::chrono::steady_clock::now(); }

constexpr uint64_t kPacketThreshold = 3;
constexpr RTT kGranularity = 1ms;
constexpr uint64_t kProtocolViolation = 0x0a;

}  // namespace

void Conn::setController(CongestionControllerPtr cc) {
  if (!cc) {
    // The transport's own: CUBIC with a window of 32 datagrams to begin with.
    const int64_t size = static_cast<int64_t>(maxPacketSize());
    cc = tuic::congestion::NewCubicSender(tuic::congestion::SystemClock(), false, size, 32 * size, 20000 * size);
  }
  cc->SetRTTStatsProvider(&rtt_);
  cc->SetMaxDatagramSize(static_cast<int64_t>(maxPacketSize()));
  cc_ = std::move(cc);
}

void Conn::onPacketSent(Space spIndex, SentPacket p) {
  auto& sp = spaces_[spIndex];
  if (cc_) cc_->OnPacketSent(p.sent, bytesInFlight_, static_cast<int64_t>(p.pn), p.size, p.ackEliciting);
  if (p.inFlight) bytesInFlight_ += p.size;
  if (p.ackEliciting) {
    sp.lastElicitingSent = p.sent;
    ++sp.elicitingInFlight;
  }
  sp.sent.push_back(p);
}

Status Conn::onAckFrame(Space spIndex, const AckFrame& ack) {
  auto& sp = spaces_[spIndex];
  if (ack.largest >= sp.nextPN) {
    closeWith(kProtocolViolation, false, "ack of an unsent packet", TransportCloseError(kProtocolViolation, false));
    return {};
  }
  const Time t = now();
  const int64_t priorInFlight = bytesInFlight_;
  bool newlyAcked = false;
  bool largestNewlyEliciting = false;
  Time largestSent{};
  uint64_t largestNewly = 0;
  bool ccNotified = false;
  // Each range, lowest first, finds its packets by number (the sent packets are in order), so
  // an acknowledgement costs what it acknowledges, not what is in flight.
  auto ackOne = [&](SentPacket& p) {
    p.done = true;
    if (!newlyAcked || p.pn > largestNewly) {
      largestNewly = p.pn;
      largestNewlyEliciting = p.ackEliciting;
      largestSent = p.sent;
    }
    newlyAcked = true;
    if (p.inFlight) bytesInFlight_ -= p.size;
    if (p.ackEliciting) --sp.elicitingInFlight;
    for (size_t i = 0; i < p.nframes; ++i) onFrameAcked(p.frames[i]);
    if (cc_ && p.inFlight) {
      if (!ccNotified) {
        cc_->MaybeExitSlowStart();
        ccNotified = true;
      }
      cc_->OnPacketAcked(static_cast<int64_t>(p.pn), p.size, priorInFlight, t);
    }
  };
  for (size_t i = ack.n; i-- > 0;) {
    const auto [lo, hi] = ack.ranges[i];
    auto it = std::lower_bound(sp.sent.begin(), sp.sent.end(), lo,
                               [](const SentPacket& p, uint64_t pn) { return p.pn < pn; });
    for (; it != sp.sent.end() && it->pn <= hi; ++it) {
      if (!it->done) ackOne(*it);
    }
  }
  if (!newlyAcked) return {};
  if (static_cast<int64_t>(ack.largest) > sp.largestAcked) sp.largestAcked = static_cast<int64_t>(ack.largest);
  if (largestNewly == ack.largest && largestNewlyEliciting) {
    const uint64_t exp = spIndex == kApp && peerParamsKnown_ ? peer_.ackDelayExponent : 3;
    const RTT delay = spIndex == kApp ? std::chrono::microseconds(ack.delay << exp) : RTT{};
    const RTT maxDelay = std::chrono::milliseconds(peerParamsKnown_ ? peer_.maxAckDelayMs : 25);
    rtt_.Update(t - largestSent, delay, confirmed_, maxDelay);
  }
  // An acknowledgement that proves progress ends the probe backoff (a client's Initial ones
  // do not until the handshake is confirmed, so that the server's amplification limit holds).
  if (server_ || confirmed_ || spIndex != kInitial) ptoCount_ = 0;
  detectLost(spIndex, t);
  while (!sp.sent.empty() && sp.sent.front().done) sp.sent.pop_front();
  changed_.WakeAll();
  return {};
}

void Conn::onFrameAcked(const FrameRef& f) {
  switch (f.kind) {
    case FrameRef::Stream: {
      auto it = streams_.find(f.id);
      if (it == streams_.end()) return;
      auto& s = it->second;
      auto& st = *s.st;
      if (f.len > 0) {
        // Acknowledged ranges beyond the prefix wait until it reaches them.
        uint64_t start = f.offset, end = f.offset + f.len;
        if (end > st.ackedTo) {
          s.acked[start] = std::max(s.acked[start], end);
          uint64_t to = st.ackedTo;
          while (!s.acked.empty() && s.acked.begin()->first <= to) {
            to = std::max(to, s.acked.begin()->second);
            s.acked.erase(s.acked.begin());
          }
          if (to > st.ackedTo) st.Acked(to);
        }
      }
      if (f.fin) s.finAcked = true;
      maybeRetire(f.id);
      break;
    }
    case FrameRef::Reset: {
      auto it = streams_.find(f.id);
      if (it != streams_.end()) {
        it->second.resetAcked = true;
        maybeRetire(f.id);
      }
      break;
    }
    case FrameRef::NewToken:
      std::vector<uint8_t>().swap(newToken_);
      newTokenQueued_ = false;
      break;
    default:
      break;
  }
}

void Conn::onFrameLost(const FrameRef& f) {
  switch (f.kind) {
    case FrameRef::Crypto: {
      auto& sp = spaces_[f.id];
      if (!sp.discarded) sp.cryptoLost.emplace_back(f.offset, f.len);
      break;
    }
    case FrameRef::Stream: {
      auto it = streams_.find(f.id);
      if (it == streams_.end()) return;
      auto& s = it->second;
      if (s.resetSent || s.st->writeErr) return;
      // Only what the peer has not acknowledged meanwhile goes again.
      if (f.offset + f.len > s.st->ackedTo && f.len > 0) {
        const uint64_t from = std::max(f.offset, s.st->ackedTo);
        s.lost.emplace_back(from, f.offset + f.len - from);
      }
      if (f.fin && !s.finAcked) s.finLost = true;
      break;
    }
    case FrameRef::Reset: {
      auto it = streams_.find(f.id);
      if (it != streams_.end() && !it->second.resetAcked) {
        it->second.resetSent = false;
        it->second.resetQueued = true;
      }
      break;
    }
    case FrameRef::Stop: {
      auto it = streams_.find(f.id);
      if (it != streams_.end() && !it->second.recvDone) it->second.stopQueued = true;
      break;
    }
    case FrameRef::MaxData:
      maxDataQueued_ = true;
      break;
    case FrameRef::MaxStreamData: {
      auto it = streams_.find(f.id);
      if (it != streams_.end() && !it->second.recvDone) it->second.maxDataQueued = true;
      break;
    }
    case FrameRef::MaxStreams:
      maxStreamsQueued_[f.id == 1 ? 0 : 1] = true;
      break;
    case FrameRef::HandshakeDone:
      handshakeDoneQueued_ = true;
      break;
    case FrameRef::NewToken:
      newTokenQueued_ = !newToken_.empty();
      break;
    case FrameRef::RetireCID:
      if (retireQueue_.size() < 16) retireQueue_.push_back(static_cast<uint64_t>(f.id));
      break;
  }
}

void Conn::detectLost(Space spIndex, Time t) {
  auto& sp = spaces_[spIndex];
  sp.lossTime = Time{};
  if (sp.largestAcked < 0) return;
  const RTT base = std::max(rtt_.LatestRTT(), rtt_.SmoothedOrInitial());
  const RTT lossDelay = std::max<RTT>(base * 9 / 8, kGranularity);
  const Time lostBefore = t - lossDelay;
  const int64_t priorInFlight = bytesInFlight_;
  for (auto& p : sp.sent) {
    if (p.done) continue;
    if (static_cast<int64_t>(p.pn) > sp.largestAcked) break;
    if (p.sent <= lostBefore || static_cast<uint64_t>(sp.largestAcked) >= p.pn + kPacketThreshold) {
      p.done = true;
      if (p.inFlight) bytesInFlight_ -= p.size;
      if (p.ackEliciting) --sp.elicitingInFlight;
      for (size_t i = 0; i < p.nframes; ++i) onFrameLost(p.frames[i]);
      if (cc_ && p.inFlight) cc_->OnPacketLost(static_cast<int64_t>(p.pn), p.size, priorInFlight);
    } else {
      const Time when = p.sent + lossDelay;
      if (sp.lossTime == Time{} || when < sp.lossTime) sp.lossTime = when;
    }
  }
  while (!sp.sent.empty() && sp.sent.front().done) sp.sent.pop_front();
}

RTT Conn::pto(Space spIndex) const {
  RTT d = rtt_.SmoothedOrInitial() + std::max<RTT>(4 * rtt_.Var(), kGranularity);
  if (spIndex == kApp) d += std::chrono::milliseconds(peerParamsKnown_ ? peer_.maxAckDelayMs : 25);
  return d * (1 << std::min(ptoCount_, 16));
}

Time Conn::lossOrPTOTime(Space& which) const {
  Time best{};
  for (Space s : {kInitial, kHandshake, kApp}) {
    const auto& sp = spaces_[s];
    if (sp.discarded || !sp.tx) continue;
    if (sp.lossTime != Time{} && (best == Time{} || sp.lossTime < best)) {
      best = sp.lossTime;
      which = s;
    }
  }
  if (best != Time{}) return best;
  for (Space s : {kInitial, kHandshake, kApp}) {
    const auto& sp = spaces_[s];
    if (sp.discarded || !sp.tx) continue;
    if (s == kApp && !confirmed_) continue;  // no 1-RTT probes before the handshake is confirmed
    const bool armed = sp.elicitingInFlight > 0 ||
                       // A client keeps probing until the handshake is confirmed: the server may be
                       // stuck at its amplification limit.
                       (!server_ && !confirmed_ && s != kApp && (s == kHandshake || !spaces_[kHandshake].tx));
    if (!armed) continue;
    const Time from = sp.lastElicitingSent != Time{} ? sp.lastElicitingSent : now();
    const Time when = from + pto(s);
    if (best == Time{} || when < best) {
      best = when;
      which = s;
    }
  }
  return best;
}

Time Conn::nextTimer() const {
  Time best{};
  auto take = [&](Time t) {
    if (t != Time{} && (best == Time{} || t < best)) best = t;
  };
  if (moreToSend_) return now();
  Space which = kInitial;
  take(lossOrPTOTime(which));
  for (const auto& sp : spaces_) take(sp.ackAt);
  if (idle_.count() > 0) take(lastActivity_ + idle_);
  if (opt_.keepAlive.count() > 0 && confirmed_) take(lastSent_ + opt_.keepAlive);
  if (cc_ && hasToSend(kApp)) {
    const Time pace = cc_->TimeUntilSend(bytesInFlight_);
    if (pace != Time{}) take(pace);
  }
  return best;
}

void Conn::onTimer(Time t) {
  if (err_) return;
  if (idle_.count() > 0 && t >= lastActivity_ + idle_) {
    finish(confirmed_ ? ErrIdleTimeout : ErrHandshakeTimeout);
    return;
  }
  Space which = kInitial;
  const Time deadline = lossOrPTOTime(which);
  if (deadline != Time{} && t >= deadline) {
    if (spaces_[which].lossTime != Time{}) {
      detectLost(which, t);
    } else {
      // A probe timeout: one or two ack-eliciting packets, which in the handshake spaces carry
      // the unacknowledged CRYPTO data again.
      ++ptoCount_;
      auto& sp = spaces_[which];
      if (which != kApp) {
        for (const auto& p : sp.sent) {
          if (p.done) continue;
          for (size_t i = 0; i < p.nframes; ++i) {
            if (p.frames[i].kind == FrameRef::Crypto) sp.cryptoLost.emplace_back(p.frames[i].offset, p.frames[i].len);
          }
        }
      } else if (!hasNewData()) {
        // With nothing new to send, the probe carries again what the oldest unacknowledged
        // packet carried: a probe of a bare PING would leave that data waiting for the peer
        // to acknowledge the PING first (and a tail loss costs a second timeout).
        for (const auto& p : sp.sent) {
          if (p.done || !p.ackEliciting) continue;
          for (size_t i = 0; i < p.nframes; ++i) onFrameLost(p.frames[i]);
          break;
        }
      }
      probePending_[which] = true;
      if (ptoCount_ >= 3 && cc_) cc_->OnRetransmissionTimeout(true);
    }
  }
  if (opt_.keepAlive.count() > 0 && confirmed_ && t >= lastSent_ + opt_.keepAlive) probePending_[kApp] = true;
  writePackets();
}

void Conn::discardSpace(Space spIndex) {
  auto& sp = spaces_[spIndex];
  if (sp.discarded) return;
  sp.discarded = true;
  for (const auto& p : sp.sent) {
    if (!p.done && p.inFlight) bytesInFlight_ -= p.size;
  }
  // Nothing of the space is needed again: its keys and buffers go now, not with the connection.
  sp.sent.clear();
  sp.sent.shrink_to_fit();
  sp.tx.reset();
  sp.rx.reset();
  std::vector<uint8_t>().swap(sp.cryptoOut);
  sp.cryptoEarly.clear();
  sp.cryptoEarlyBytes = 0;
  sp.elicitingInFlight = 0;
  decltype(sp.cryptoLost)().swap(sp.cryptoLost);
  sp.lossTime = Time{};
  sp.ackNow = false;
  sp.ackAt = Time{};
  probePending_[spIndex] = false;
  ptoCount_ = 0;
}

}  // namespace core::transport::quic::own
