// Packets and frames in: header protection off, the payload opened, each frame applied.
#include <cstring>

#include "core/common/format/format.hpp"
#include "core/transport/quic/own/conn.hpp"

namespace core::transport::quic::own {

namespace errors = common::errors;

namespace {

constexpr uint64_t kProtocolViolation = 0x0a;
constexpr uint64_t kFrameEncodingError = 0x07;
constexpr uint64_t kFlowControlError = 0x03;
constexpr uint64_t kStreamLimitError = 0x04;
constexpr uint64_t kStreamStateError = 0x05;
constexpr uint64_t kFinalSizeError = 0x06;
constexpr uint64_t kCryptoBufferExceeded = 0x0d;
// Out-of-order data a peer may make us hold: crypto per space, stream data per stream.
constexpr size_t kMaxCryptoBuffer = 64 * 1024;
// The delayed acknowledgement's bounds, within the most we tell the peer (kOurMaxAckDelayMs):
// a peer's probe timeout waits that long for an acknowledgement, so a short bound lets it find
// a lost acknowledgement of its last packets soon.
constexpr RTT kMinAckDelay = 100us;
constexpr RTT kMaxAckDelay = 4ms;

struct frameError {
  uint64_t code;
  const char* what;
};

Time now() { return std::chrono::steady_clock::now(); }

}  // namespace

void Conn::Receive(std::span<uint8_t> dgram, const net::AddrPort&) { ReceiveRun(dgram, dgram.size()); }

void Conn::ReceiveRun(std::span<uint8_t> run, size_t segment) {
  std::lock_guard l(Mutex());
  if (segment == 0) return;
  if (err_) {
    // Closing: the peer has not seen our close yet. It goes again for the 1st, 2nd, 4th, 8th...
    // datagram, so that a peer cannot make us send much.
    if (closing_ && !periodOver_ && periodEnd_ != Time{}) {
      ++packetsWhileClosing_;
      if ((packetsWhileClosing_ & (packetsWhileClosing_ - 1)) == 0) writeCloseOnly();
    }
    return;
  }
  // Every datagram of the run first, then one answer and one wake for all of them.
  for (size_t at = 0; at < run.size() && !err_; at += segment) {
    auto dgram = run.subspan(at, std::min(segment, run.size() - at));
    bytesReceived_ += dgram.size();
    size_t off = 0;
    while (off < dgram.size() && !err_) {
      size_t used = 0;
      receivePacket(dgram.subspan(off), used);
      if (used == 0) break;
      off += used;
    }
  }
  if (!err_) writePackets();
  changed_.WakeAll();
}

bool Conn::isStatelessReset(std::span<const uint8_t> pkt) const {
  if (!peerResetToken_ || pkt.size() < 21) return false;
  return std::memcmp(pkt.data() + pkt.size() - 16, peerResetToken_->data(), 16) == 0;
}

void Conn::receivePacket(std::span<uint8_t> pkt, size_t& used) {
  used = pkt.size();
  if (pkt.empty()) return;
  const uint8_t b0 = pkt[0];
  Space spIndex = kApp;
  size_t pnOffset = 0;
  bool zeroRTT = false;
  wire::PacketKey* key = nullptr;
  bool nextPhase = false;

  if (b0 & 0x80) {
    wire::Reader r(pkt);
    r.U8();
    const uint64_t version = r.Uint(4);
    const uint8_t dl = r.U8();
    auto dcid = r.Bytes(dl);
    const uint8_t sl = r.U8();
    auto scid = r.Bytes(sl);
    if (!r.Ok() || dl > 20 || sl > 20) return;
    if (version == 0) {
      // Version negotiation: we speak only version 1, so a server that lists others ends the
      // attempt (one that lists 1 is a forgery or a stray: ignored).
      if (server_ || gotServerPacket_) return;
      bool hasV1 = false;
      while (r.Left() >= 4) hasV1 |= r.Uint(4) == 1;
      if (!hasV1) finish(Wrap(ErrHandshakeFailed, "the server does not speak QUIC version 1"));
      return;
    }
    if (version != 1) return;
    auto is = [&](const CID& c) { return std::equal(dcid.begin(), dcid.end(), c.begin(), c.end()); };
    // Servers also take the id the client chose first, until it has learnt ours.
    if (!is(scid_) && !(server_ && is(originalDCID_))) return;
    const int type = (b0 >> 4) & 3;
    if (type == 3) {
      // Retry: once, before anything else from the server, with a valid integrity tag.
      if (server_ || gotServerPacket_ || !retrySCID_.empty() || pkt.size() < r.Pos() + 16) return;
      auto tag = wire::RetryIntegrityTag(originalDCID_, pkt.subspan(0, pkt.size() - 16));
      if (!tag || std::memcmp(tag->data(), pkt.data() + pkt.size() - 16, 16) != 0) return;
      auto token = r.Bytes(r.Left() - 16);
      token_.assign(token.begin(), token.end());
      retrySCID_.assign(scid.begin(), scid.end());
      dcid_ = retrySCID_;
      auto secrets = wire::DeriveInitialSecrets(dcid_);
      if (!secrets) return;
      auto& in = spaces_[kInitial];
      auto tx = wire::PacketKey::Make(wire::Suite::AES128GCM, secrets->Client);
      auto rx = wire::PacketKey::Make(wire::Suite::AES128GCM, secrets->Server);
      if (!tx || !rx) return;
      in.tx = std::move(*tx);
      in.rx = std::move(*rx);
      // The ClientHello goes again, in new packets; the old ones are forgotten, not lost.
      for (auto& p : in.sent) {
        if (!p.done && p.inFlight) bytesInFlight_ -= p.size;
      }
      in.sent.clear();
      in.elicitingInFlight = 0;
      in.cryptoSent = 0;
      in.cryptoLost.clear();
      return;
    }
    if (type == 0) {
      const uint64_t tl = r.Varint();
      (void)r.Bytes(tl);
    }
    const uint64_t len = r.Varint();
    if (!r.Ok() || len > r.Left()) return;
    pnOffset = r.Pos();
    used = pnOffset + static_cast<size_t>(len);
    spIndex = type == 0 ? kInitial : type == 2 ? kHandshake : kApp;
    if (type == 1) {
      if (!server_ || !rx0RTT_) return;
      zeroRTT = true;
      key = &*rx0RTT_;
    } else {
      if (!spaces_[spIndex].rx || spaces_[spIndex].discarded) return;
      key = &*spaces_[spIndex].rx;
    }
    if (!server_ && type == 0 && !gotServerPacket_) {
      dcid_.assign(scid.begin(), scid.end());
      gotServerPacket_ = true;
    }
  } else {
    if (pkt.size() < 1 + scid_.size() + 20 || std::memcmp(pkt.data() + 1, scid_.data(), scid_.size()) != 0) {
      if (isStatelessReset(pkt)) finish(ErrStatelessReset);
      return;
    }
    auto& sp = spaces_[kApp];
    if (!sp.rx) return;
    pnOffset = 1 + scid_.size();
    // The key phase is under header protection, which every phase shares.
    auto mask = sp.rx->Mask(std::span<const uint8_t, wire::kSampleLen>(pkt.data() + pnOffset + 4, wire::kSampleLen));
    if (!mask) return;
    const bool phase = ((b0 ^ (*mask)[0]) & 0x04) != 0;
    if (phase != rxPhase_) {
      if (!rxNext_) return;
      nextPhase = true;
      key = &*rxNext_;
    } else {
      key = &*sp.rx;
    }
  }

  auto& sp = spaces_[spIndex];
  auto opened = key->Unprotect(pkt.subspan(0, used), pnOffset, sp.largestRecv);
  if (!opened) {
    if (!(b0 & 0x80) && isStatelessReset(pkt)) finish(ErrStatelessReset);
    return;
  }
  const uint8_t reserved = (b0 & 0x80) ? (opened->FirstByte & 0x0c) : (opened->FirstByte & 0x18);
  if (reserved != 0) {
    closeWith(kProtocolViolation, false, "reserved bits", TransportCloseError(kProtocolViolation, false));
    return;
  }
  if (nextPhase) {
    // The peer's packets are in the next key phase: it started an update (follow it, and answer
    // in the new phase) or answers ours.
    sp.rx = std::move(*rxNext_);
    rxNext_.reset();
    if (auto n = sp.rx->Next()) rxNext_ = std::move(*n);
    rxPhase_ = !rxPhase_;
    if (rxPhase_ != keyPhase_) {
      if (auto t = sp.tx->Next()) sp.tx = std::move(*t);
      keyPhase_ = rxPhase_;
      phaseStartPN_ = sp.nextPN;
      keyPhaseAt_ = now();
      ++keyUpdates_;
    }
  }
  const uint64_t pn = opened->PacketNumber;
  if (!sp.recv.Add(pn)) return;  // a duplicate
  const Time t = now();
  // A packet past a gap says the ones between were lost or reordered: the sender learns it
  // from an ACK sent at once.
  const bool gap = static_cast<int64_t>(pn) > sp.largestRecv + 1 && sp.largestRecv >= 0;
  if (static_cast<int64_t>(pn) > sp.largestRecv) {
    sp.largestRecv = static_cast<int64_t>(pn);
    sp.largestRecvTime = t;
  }
  lastActivity_ = t;
  (void)zeroRTT;
  bool eliciting = false;
  auto st = handleFrames(spIndex, pkt.subspan(opened->HeaderLen, opened->PayloadLen), eliciting);
  if (!st) {
    if (!err_) {
      closeWith(kFrameEncodingError, false, st.error().Message(),
                Wrap(TransportCloseError(kFrameEncodingError, false), st.error().Message()));
    }
    return;
  }
  if (err_) return;
  if (eliciting) {
    ++sp.elicitingSinceAck;
    // Handshake packets and every second 1-RTT packet get their ACK at once; a gap, too.
    if (spIndex != kApp || sp.elicitingSinceAck >= 2 || static_cast<int64_t>(pn) != sp.largestRecv || gap) {
      sp.ackNow = true;
    } else if (sp.ackAt == Time{}) {
      // A quarter of the round trip, within what we told the peer we may wait: on a short path a
      // fixed delay would hold a sender with a small window far longer than its round trip.
      const RTT delay =
          rtt_.HasSample() ? std::clamp<RTT>(rtt_.SmoothedRTT() / 4, kMinAckDelay, kMaxAckDelay) : kMaxAckDelay;
      sp.ackAt = t + delay;
    }
  }
  if (server_ && spIndex == kHandshake) {
    // A Handshake packet proves the client's address; Initials are done with.
    addressValidated_ = true;
    discardSpace(kInitial);
  }
}

Status Conn::handleFrames(Space sp, std::span<const uint8_t> payload, bool& eliciting) {
  wire::Reader r(payload);
  auto bad = [](const char* what) { return Fail(Error(what)); };
  if (payload.empty()) return bad("empty packet");
  while (!r.Empty() && !err_) {
    const uint64_t type = r.Varint();
    if (!r.Ok()) return bad("frame type");
    if (type != 0x00 && type != 0x02 && type != 0x03 && type != 0x1c && type != 0x1d) eliciting = true;
    if (sp != kApp && type > 0x03 && type != 0x06 && type != 0x1c) return bad("frame not allowed before 1-RTT");
    switch (type) {
      case 0x00:  // PADDING
      case 0x01:  // PING
        break;
      case 0x02:
      case 0x03: {
        AckFrame ack;
        if (!ReadAck(r, type == 0x03, ack)) return bad("ACK");
        if (auto st = onAckFrame(sp, ack); !st) return st;
        break;
      }
      case 0x04: {  // RESET_STREAM
        const int64_t id = static_cast<int64_t>(r.Varint());
        const uint64_t code = r.Varint();
        const uint64_t finalSize = r.Varint();
        if (!r.Ok()) return bad("RESET_STREAM");
        if (localStream(id) && (id & 2)) return bad("RESET_STREAM on a send-only stream");
        onResetStream(id, code, finalSize);
        break;
      }
      case 0x05: {  // STOP_SENDING
        const int64_t id = static_cast<int64_t>(r.Varint());
        const uint64_t code = r.Varint();
        if (!r.Ok()) return bad("STOP_SENDING");
        if (!localStream(id) && (id & 2)) return bad("STOP_SENDING on a receive-only stream");
        if (auto* s = streamFor(id, true)) {
          if (!s->st->writeErr && !(s->st->finSent && s->finAcked)) {
            s->st->StoppedByPeer(code);
            if (!s->resetQueued) {
              s->resetQueued = true;
              s->resetCode = code;
            }
          }
        }
        break;
      }
      case 0x06: {  // CRYPTO
        const uint64_t off = r.Varint();
        const uint64_t len = r.Varint();
        auto data = r.Bytes(len);
        if (!r.Ok()) return bad("CRYPTO");
        if (auto st = onCryptoFrame(sp, off, data); !st) return st;
        break;
      }
      case 0x07: {  // NEW_TOKEN
        const uint64_t len = r.Varint();
        auto tok = r.Bytes(len);
        if (!r.Ok() || server_ || len == 0) return bad("NEW_TOKEN");
        if (opt_.tokens) opt_.tokens->Put(Sprintf("%s|%s", opt_.serverName, remote_), {tok.begin(), tok.end()});
        break;
      }
      case 0x08:
      case 0x09:
      case 0x0a:
      case 0x0b:
      case 0x0c:
      case 0x0d:
      case 0x0e:
      case 0x0f: {  // STREAM
        const int64_t id = static_cast<int64_t>(r.Varint());
        const uint64_t off = (type & 0x04) ? r.Varint() : 0;
        const uint64_t len = (type & 0x02) ? r.Varint() : r.Left();
        auto data = r.Bytes(len);
        if (!r.Ok()) return bad("STREAM");
        if (off + len > wire::kMaxVarint) return bad("STREAM beyond the largest offset");
        if (auto st = onStreamFrame(id, off, data, type & 0x01); !st) return st;
        break;
      }
      case 0x10: {  // MAX_DATA
        const uint64_t v = r.Varint();
        if (!r.Ok()) return bad("MAX_DATA");
        maxSendData_ = std::max(maxSendData_, v);
        break;
      }
      case 0x11: {  // MAX_STREAM_DATA
        const int64_t id = static_cast<int64_t>(r.Varint());
        const uint64_t v = r.Varint();
        if (!r.Ok()) return bad("MAX_STREAM_DATA");
        if (auto* s = streamFor(id, true)) s->maxSend = std::max(s->maxSend, v);
        break;
      }
      case 0x12:
      case 0x13: {  // MAX_STREAMS
        const uint64_t v = r.Varint();
        if (!r.Ok() || v > (uint64_t{1} << 60)) return bad("MAX_STREAMS");
        auto& limit = type == 0x12 ? peerMaxBidi_ : peerMaxUni_;
        limit = std::max(limit, static_cast<int64_t>(v));
        break;
      }
      case 0x14: {  // DATA_BLOCKED: our update may have been lost
        const uint64_t at = r.Varint();
        if (!r.Ok()) return bad("DATA_BLOCKED");
        if (maxRecvData_ > at) maxDataQueued_ = true;
        break;
      }
      case 0x15: {  // STREAM_DATA_BLOCKED
        const int64_t id = static_cast<int64_t>(r.Varint());
        const uint64_t at = r.Varint();
        if (!r.Ok()) return bad("STREAM_DATA_BLOCKED");
        auto it = streams_.find(id);
        if (it != streams_.end() && !it->second.recvDone && it->second.recvMax > at) it->second.maxDataQueued = true;
        break;
      }
      case 0x16:
      case 0x17:  // STREAMS_BLOCKED
        (void)r.Varint();
        break;
      case 0x18: {  // NEW_CONNECTION_ID
        const uint64_t seq = r.Varint();
        const uint64_t retirePrior = r.Varint();
        const uint8_t len = r.U8();
        auto id = r.Bytes(len);
        auto token = r.Bytes(16);
        if (!r.Ok() || len < 1 || len > 20 || retirePrior > seq) return bad("NEW_CONNECTION_ID");
        bool known = seq < dcidSeq_;
        for (const auto& c : peerCIDs_) known |= c.seq == seq;
        if (!known && peerCIDs_.size() < 8) {
          PeerCID c{seq, CID(id.begin(), id.end()), {}};
          std::memcpy(c.token.data(), token.data(), 16);
          peerCIDs_.push_back(std::move(c));
        }
        if (retirePrior > dcidSeq_) {
          // The peer asks us off the id we use: take the lowest one it still stands by.
          if (retireQueue_.size() < 16) retireQueue_.push_back(dcidSeq_);
          std::erase_if(peerCIDs_, [&](const PeerCID& c) {
            if (c.seq < retirePrior) {
              if (retireQueue_.size() < 16) retireQueue_.push_back(c.seq);
              return true;
            }
            return false;
          });
          if (!peerCIDs_.empty()) {
            dcid_ = peerCIDs_.front().id;
            dcidSeq_ = peerCIDs_.front().seq;
            peerResetToken_ = peerCIDs_.front().token;
            peerCIDs_.pop_front();
          }
        }
        break;
      }
      case 0x19:  // RETIRE_CONNECTION_ID: we hand out one id only
        (void)r.Varint();
        break;
      case 0x1a: {  // PATH_CHALLENGE
        auto data = r.Bytes(8);
        if (!r.Ok()) return bad("PATH_CHALLENGE");
        if (pathResponses_.size() < 4) {
          std::array<uint8_t, 8> d{};
          std::memcpy(d.data(), data.data(), 8);
          pathResponses_.push_back(d);
        }
        break;
      }
      case 0x1b:  // PATH_RESPONSE
        (void)r.Bytes(8);
        break;
      case 0x1c:
      case 0x1d: {  // CONNECTION_CLOSE
        const uint64_t code = r.Varint();
        if (type == 0x1c) (void)r.Varint();
        const uint64_t len = r.Varint();
        auto reason = r.Bytes(len);
        if (!r.Ok()) return bad("CONNECTION_CLOSE");
        onPeerClose(code, type == 0x1d, std::string_view(reinterpret_cast<const char*>(reason.data()), reason.size()));
        return {};
      }
      case 0x1e:  // HANDSHAKE_DONE
        if (server_) return bad("HANDSHAKE_DONE from a client");
        if (!confirmed_) {
          confirmed_ = true;
          discardSpace(kHandshake);
          changed_.WakeAll();
          wake(stateWait_);
        }
        break;
      case 0x30:
      case 0x31: {  // DATAGRAM
        const uint64_t len = type == 0x31 ? r.Varint() : r.Left();
        auto data = r.Bytes(len);
        if (!r.Ok() || !opt_.datagrams) return bad("DATAGRAM");
        if (dgramsIn_.size() >= 128) dgramsIn_.pop_front();
        dgramsIn_.emplace_back(data.begin(), data.end());
        wake(dgramWait_);
        break;
      }
      default:
        return bad("unknown frame type");
    }
  }
  return {};
}

Status Conn::onCryptoFrame(Space spIndex, uint64_t offset, std::span<const uint8_t> data) {
  auto& sp = spaces_[spIndex];
  const uint64_t end = offset + data.size();
  if (end <= sp.cryptoRecv) return {};  // a copy of what TLS already has
  if (end - sp.cryptoRecv > kMaxCryptoBuffer || sp.cryptoEarlyBytes + data.size() > kMaxCryptoBuffer) {
    closeWith(kCryptoBufferExceeded, false, "crypto buffer", TransportCloseError(kCryptoBufferExceeded, false));
    return {};
  }
  sp.cryptoEarlyBytes += data.size();
  auto& slot = sp.cryptoEarly[offset];
  if (slot.size() < data.size()) {
    sp.cryptoEarlyBytes -= slot.size();
    slot.assign(data.begin(), data.end());
  } else {
    sp.cryptoEarlyBytes -= data.size();
  }
  feedCrypto(spIndex);
  return {};
}

Status Conn::onStreamFrame(int64_t id, uint64_t offset, std::span<const uint8_t> data, bool fin) {
  if (localStream(id) && (id & 2)) {
    closeWith(kStreamStateError, false, "data on a send-only stream", TransportCloseError(kStreamStateError, false));
    return {};
  }
  StreamRec* s = streamFor(id, true);
  if (err_) return {};
  if (!s) return {};  // a stream already done with
  const uint64_t end = offset + data.size();
  if (s->finalSize && (end > *s->finalSize || (fin && end != *s->finalSize))) {
    closeWith(kFinalSizeError, false, "final size", TransportCloseError(kFinalSizeError, false));
    return {};
  }
  if (fin) {
    if (end < s->recvHighest) {
      closeWith(kFinalSizeError, false, "final size", TransportCloseError(kFinalSizeError, false));
      return {};
    }
    s->finalSize = end;
  }
  if (end > s->recvMax) {
    closeWith(kFlowControlError, false, "stream flow control", TransportCloseError(kFlowControlError, false));
    return {};
  }
  if (end > s->recvHighest) {
    const uint64_t more = end - s->recvHighest;
    if (recvData_ + more > maxRecvData_) {
      closeWith(kFlowControlError, false, "connection flow control", TransportCloseError(kFlowControlError, false));
      return {};
    }
    recvData_ += more;
    s->recvHighest = end;
  }
  if (s->recvDone || s->st->readStopped) return {};
  if (end > s->recvDelivered && !data.empty()) {
    if (offset <= s->recvDelivered) {
      const size_t skip = static_cast<size_t>(s->recvDelivered - offset);
      s->st->Received(data.data() + skip, data.size() - skip, false);
      s->recvDelivered = end;
      // What came early and now follows on.
      while (!s->early.empty()) {
        auto it = s->early.begin();
        if (it->first > s->recvDelivered) break;
        const uint64_t e = it->first + it->second.size();
        if (e > s->recvDelivered) {
          const size_t k = static_cast<size_t>(s->recvDelivered - it->first);
          s->st->Received(it->second.data() + k, it->second.size() - k, false);
          s->recvDelivered = e;
        }
        s->earlyBytes -= it->second.size();
        s->early.erase(it);
      }
    } else {
      // Held until the gap fills; within the stream's window, so bounded by it.
      auto& slot = s->early[offset];
      if (slot.size() < data.size()) {
        s->earlyBytes += data.size() - slot.size();
        slot.assign(data.begin(), data.end());
      }
    }
  }
  if (s->finalSize && s->recvDelivered == *s->finalSize) {
    s->st->Received(nullptr, 0, true);
    s->recvDone = true;
    maybeRetire(id);
  }
  (void)kStreamLimitError;
  return {};
}

void Conn::onResetStream(int64_t id, uint64_t code, uint64_t finalSize) {
  StreamRec* s = streamFor(id, true);
  if (!s || s->recvDone) return;
  if (finalSize < s->recvHighest || (s->finalSize && *s->finalSize != finalSize)) {
    closeWith(kFinalSizeError, false, "final size", TransportCloseError(kFinalSizeError, false));
    return;
  }
  if (finalSize > s->recvHighest) {
    recvData_ += finalSize - s->recvHighest;
    s->recvHighest = finalSize;
  }
  // The bytes never read count as read for the connection's window.
  consumedData_ += finalSize - s->consumed;
  s->consumed = finalSize;
  s->finalSize = finalSize;
  s->st->ResetByPeer(code);
  s->early.clear();
  s->earlyBytes = 0;
  s->recvDone = true;
  maybeRetire(id);
}

void Conn::onPeerClose(uint64_t code, bool app, std::string_view reason) {
  // The reason stays out of the error: it is the peer's text, not ours to show as a cause.
  (void)reason;
  Error e = app ? ApplicationCloseError(code, true) : TransportCloseError(code, true);
  if (!tlsDone_ && !app) e = errors::WrapAs(e, ErrHandshakeFailed);
  periodEnd_ = closePeriodEnd();  // draining: we send nothing more
  finish(e);
}

}  // namespace core::transport::quic::own
