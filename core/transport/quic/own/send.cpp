// Packets out: what each space has to send, in as few datagrams as the congestion controller,
// the pacer, the peer's flow control and (for a server before the client's address is proven)
// the anti-amplification limit allow.
#include <cstring>

#include "core/transport/quic/own/conn.hpp"

namespace core::transport::quic::own {

namespace {

Time now() { return std::chrono::steady_clock::now(); }

constexpr size_t kMinInitialDatagram = 1200;
constexpr uint64_t kDefaultKeyUpdateInterval = uint64_t{1} << 22;
constexpr size_t kMaxDatagramsPerFlush = 64;
constexpr uint64_t kAckDelayExponent = 3;
constexpr uint64_t kApplicationError = 0x0c;

// Room for a STREAM frame's header: type, id, offset and a two-byte length.
size_t streamHeaderLen(int64_t id, uint64_t off) {
  return 1 + wire::VarintLen(static_cast<uint64_t>(id)) + (off ? wire::VarintLen(off) : 0) + 2;
}

}  // namespace

size_t Conn::maxPacketSize() const {
  size_t n = net::Unmap(remote_.addr).is_v4() ? 1252 : 1232;
  if (peerParamsKnown_) n = std::min<size_t>(n, peer_.maxUDPPayloadSize);
  return n;
}

size_t Conn::maxDatagramPayloadLocked() const {
  // A short header with the longest packet number, the frame's type and length, and the tag.
  const size_t overhead = 1 + dcid_.size() + 4 + 1 + 2 + wire::kTagLen;
  size_t most = maxPacketSize() - overhead;
  if (peerParamsKnown_)
    most = std::min<size_t>(most, peer_.maxDatagramFrameSize > 3 ? peer_.maxDatagramFrameSize - 3 : 0);
  return most;
}

bool Conn::hasToSend(Space spIndex) const {
  const auto& sp = spaces_[spIndex];
  const bool zeroRTT = spIndex == kApp && !sp.tx && tx0RTT_;
  if ((!sp.tx && !zeroRTT) || sp.discarded) return false;
  const Time t = now();
  if (sp.tx && !sp.recv.Empty() && (sp.ackNow || (sp.ackAt != Time{} && t >= sp.ackAt))) return true;
  if (probePending_[spIndex]) return true;
  if (!sp.cryptoLost.empty() || sp.cryptoSent < sp.cryptoOut.size()) return true;
  if (spIndex != kApp) return false;
  if (!tlsDone_ && !server_ && !zeroRTT) return false;  // without 0-RTT, data waits for the handshake
  if (handshakeDoneQueued_ || newTokenQueued_ || !pathResponses_.empty() || maxDataQueued_ || maxStreamsQueued_[0] ||
      maxStreamsQueued_[1] || !retireQueue_.empty() || !dgramsOut_.empty()) {
    return true;
  }
  for (const auto& [id, s] : streams_) {
    if (s.resetQueued || s.stopQueued || s.maxDataQueued || !s.lost.empty() || s.finLost) return true;
    if (s.st->writeErr || s.resetSent) continue;
    const uint64_t avail = s.st->written - s.st->sent;
    if (avail > 0 && ((s.st->sent >= s.maxSend && s.blockedAt != s.maxSend + 1) ||
                      (sentData_ >= maxSendData_ && dataBlockedAt_ != maxSendData_ + 1))) {
      return true;  // a BLOCKED frame to send
    }
    if ((avail > 0 && s.st->sent < s.maxSend && sentData_ < maxSendData_) || (s.st->finQueued && !s.st->finSent)) {
      return true;
    }
  }
  return false;
}

void Conn::maybeUpdateKeys() {
  auto& sp = spaces_[kApp];
  const uint64_t interval =
      opt_.transport.KeyUpdateInterval ? opt_.transport.KeyUpdateInterval : kDefaultKeyUpdateInterval;
  // Only after the handshake is confirmed, once the peer has acknowledged a packet of the
  // current phase (so it has the keys the next phase follows from), and three probe timeouts
  // after the last change (a peer keeps the keys before it that long, and may not take the
  // next phase's packets before it has let them go).
  if (!confirmed_ || !sp.tx || !rxNext_ || rxPhase_ != keyPhase_ || sp.nextPN - phaseStartPN_ < interval ||
      sp.largestAcked < static_cast<int64_t>(phaseStartPN_) || now() < keyPhaseAt_ + 3 * pto(kApp)) {
    return;
  }
  auto next = sp.tx->Next();
  if (!next) return;
  sp.tx = std::move(*next);
  keyPhase_ = !keyPhase_;
  phaseStartPN_ = sp.nextPN;
  keyPhaseAt_ = now();
  ++keyUpdates_;
}

bool Conn::hasNewData() const {
  if (sentData_ >= maxSendData_) return false;
  for (const auto& [id, s] : streams_) {
    if (s.st->writeErr || s.resetSent) continue;
    if ((s.st->written > s.st->sent && s.st->sent < s.maxSend) || (s.st->finQueued && !s.st->finSent)) return true;
  }
  return false;
}

void Conn::writePackets() {
  if (err_ || !cc_) return;
  // A flush sends a bounded burst; the timer task takes up the rest at once, so that one
  // caller never sends for long under the lock.
  moreToSend_ = writeDatagrams();
  pokeTimer();
}

bool Conn::writeDatagrams() {
  maybeUpdateKeys();
  std::array<uint8_t, 1500> buf;
  // The burst goes out in runs of equal datagrams: one system call each on the kit's socket.
  SendRun run(*sender_, remote_);
  for (size_t round = 0; round < kMaxDatagramsPerFlush; ++round) {
    if (err_) return false;
    std::array<Space, 3> todo{};
    size_t n = 0;
    for (Space sp : {kInitial, kHandshake, kApp}) {
      if (hasToSend(sp)) todo[n++] = sp;
    }
    if (n == 0) return false;
    size_t limit = buf.size();
    if (server_ && !addressValidated_) {
      // Three times what the client sent, until its address is proven.
      const uint64_t allowed = 3 * bytesReceived_;
      if (bytesSentUnvalidated_ >= allowed) return false;
      limit = std::min<uint64_t>(limit, allowed - bytesSentUnvalidated_);
    }
    const bool hasInitial = todo[0] == kInitial;
    // A client's Initial goes alone, padded; a server pads the datagram that carries one.
    if (hasInitial && !server_) n = 1;
    size_t len = 0;
    bool elicited = false;
    for (size_t i = 0; i < n; ++i) {
      const bool last = i + 1 == n;
      const size_t padTo = hasInitial && last ? kMinInitialDatagram - std::min(len, kMinInitialDatagram) : 0;
      if (padTo > limit - len) break;
      bool e = false;
      const size_t m = buildPacket(todo[i], std::span(buf.data() + len, limit - len), padTo, probePending_[todo[i]], e);
      if (m > 0) probePending_[todo[i]] = false;
      len += m;
      elicited |= e;
      if (!server_ && todo[i] == kHandshake && m > 0) discardSpace(kInitial);  // the client is done with them
    }
    if (len == 0) return false;
    if (server_ && !addressValidated_) bytesSentUnvalidated_ += len;
    run.Add(std::span<const uint8_t>(buf.data(), len));
    lastSent_ = now();
  }
  return true;
}

size_t Conn::writeHeader(wire::Writer& w, Space sp, bool shortHeader, size_t pnLen) {
  if (shortHeader) {
    w.U8(static_cast<uint8_t>(0x40 | (keyPhase_ ? 0x04 : 0) | (pnLen - 1)));
    w.Bytes(dcid_);
    return 0;
  }
  const uint8_t type = sp == kInitial ? 0 : sp == kHandshake ? 2 : 1;
  w.U8(static_cast<uint8_t>(0xc0 | (type << 4) | (pnLen - 1)));
  w.Uint(1, 4);
  w.U8(static_cast<uint8_t>(dcid_.size()));
  w.Bytes(dcid_);
  w.U8(static_cast<uint8_t>(scid_.size()));
  w.Bytes(scid_);
  if (sp == kInitial) {
    w.Varint(server_ ? 0 : token_.size());
    if (!server_) w.Bytes(token_);
  }
  const size_t lengthAt = w.Len();
  w.VarintN(0, 2);
  return lengthAt;
}

size_t Conn::buildPacket(Space spIndex, std::span<uint8_t> out, size_t padTo, bool probe, bool& elicited) {
  auto& sp = spaces_[spIndex];
  const Time t = now();
  const size_t maxLen = std::min(out.size(), maxPacketSize());
  if (maxLen < 64) return 0;
  // Before its 1-RTT keys, a client sends application data in 0-RTT packets (long headers of
  // the application's packet-number space, without ACKs).
  const bool zeroRTT = spIndex == kApp && !sp.tx && tx0RTT_;
  wire::PacketKey* key = zeroRTT ? &*tx0RTT_ : sp.tx ? &*sp.tx : nullptr;
  if (!key) return 0;
  wire::Writer w(out.subspan(0, maxLen));
  const uint64_t pn = sp.nextPN;
  const size_t pnLen = std::max<size_t>(2, wire::PacketNumberLen(pn, sp.largestAcked));
  const size_t lengthAt = writeHeader(w, spIndex, spIndex == kApp && !zeroRTT, pnLen);
  const size_t pnOffset = w.Len();
  w.Uint(pn, pnLen);
  const size_t payloadStart = w.Len();
  if (!w.Ok()) return 0;
  // The payload ends wire::kTagLen before the end.
  wire::Writer f(out.subspan(payloadStart, maxLen - payloadStart - wire::kTagLen));

  SentPacket rec;
  rec.pn = pn;
  rec.sent = t;
  bool eliciting = false;
  auto addRef = [&](const FrameRef& r) {
    rec.frames[rec.nframes++] = r;
    eliciting = true;
  };
  auto refsFull = [&] { return rec.nframes >= kFramesPerPacket; };

  if (!zeroRTT && !sp.recv.Empty() &&
      (sp.ackNow || sp.elicitingSinceAck > 0 || (sp.ackAt != Time{} && t >= sp.ackAt))) {
    const auto delayUs = std::chrono::duration_cast<std::chrono::microseconds>(t - sp.largestRecvTime).count();
    WriteAck(f, sp.recv, static_cast<uint64_t>(std::max<int64_t>(delayUs, 0)) >> kAckDelayExponent);
    if (!f.Ok()) return 0;
    sp.ackNow = false;
    sp.ackAt = Time{};
    sp.elicitingSinceAck = 0;
  }

  // Ack-eliciting frames only when the controller and the pacer allow (probes always go).
  const bool mayElicit = probe || (cc_->CanSend(bytesInFlight_) && cc_->HasPacingBudget());

  if (mayElicit) {
    // CRYPTO: what was lost first, then what is new.
    auto crypto = [&](uint64_t off, uint64_t len) -> uint64_t {
      const size_t hdr = 1 + wire::VarintLen(off) + 2;
      if (f.Left() <= hdr + 1 || refsFull()) return 0;
      const uint64_t n = std::min<uint64_t>(len, f.Left() - hdr);
      f.U8(0x06);
      f.Varint(off);
      f.VarintN(n, 2);
      f.Bytes(std::span(sp.cryptoOut.data() + off, static_cast<size_t>(n)));
      addRef({FrameRef::Crypto, false, spIndex, off, n});
      return n;
    };
    while (!sp.cryptoLost.empty()) {
      auto& [off, len] = sp.cryptoLost.front();
      const uint64_t n = crypto(off, len);
      if (n == 0) break;
      off += n;
      len -= n;
      if (len == 0) sp.cryptoLost.pop_front();
    }
    while (sp.cryptoSent < sp.cryptoOut.size()) {
      const uint64_t n = crypto(sp.cryptoSent, sp.cryptoOut.size() - sp.cryptoSent);
      if (n == 0) break;
      sp.cryptoSent += n;
    }
  }

  if (spIndex == kApp && mayElicit && (tlsDone_ || server_ || zeroRTT)) {
    if (handshakeDoneQueued_ && !refsFull() && f.Left() > 1) {
      f.U8(0x1e);
      addRef({FrameRef::HandshakeDone});
      handshakeDoneQueued_ = false;
    }
    if (newTokenQueued_ && !refsFull() && f.Left() > newToken_.size() + 4) {
      f.U8(0x07);
      f.Varint(newToken_.size());
      f.Bytes(newToken_);
      addRef({FrameRef::NewToken});
      newTokenQueued_ = false;
    }
    while (!pathResponses_.empty() && f.Left() > 9) {
      f.U8(0x1b);
      f.Bytes(pathResponses_.front());
      pathResponses_.pop_front();
      eliciting = true;
    }
    if (maxDataQueued_ && !refsFull() && f.Left() > 9) {
      f.U8(0x10);
      f.Varint(maxRecvData_);
      addRef({FrameRef::MaxData});
      maxDataQueued_ = false;
    }
    for (int k = 0; k < 2; ++k) {
      if (maxStreamsQueued_[k] && !refsFull() && f.Left() > 9) {
        f.U8(k == 0 ? 0x12 : 0x13);
        f.Varint(static_cast<uint64_t>(k == 0 ? maxIncomingBidi_ : maxIncomingUni_));
        addRef({FrameRef::MaxStreams, false, k == 0 ? 1 : 0});
        maxStreamsQueued_[k] = false;
      }
    }
    while (!retireQueue_.empty() && !refsFull() && f.Left() > 9) {
      f.U8(0x19);
      f.Varint(retireQueue_.front());
      addRef({FrameRef::RetireCID, false, static_cast<int64_t>(retireQueue_.front())});
      retireQueue_.pop_front();
    }
    // Per-stream control frames.
    for (auto& [id, s] : streams_) {
      if (refsFull() || f.Left() < 26) break;
      if (s.resetQueued && !s.resetSent) {
        f.U8(0x04);
        f.Varint(static_cast<uint64_t>(id));
        f.Varint(s.resetCode);
        f.Varint(s.st->sent);
        addRef({FrameRef::Reset, false, id});
        s.resetQueued = false;
        s.resetSent = true;
        s.lost.clear();
        s.finLost = false;
      }
      if (s.stopQueued && !refsFull()) {
        f.U8(0x05);
        f.Varint(static_cast<uint64_t>(id));
        f.Varint(s.stopCode);
        addRef({FrameRef::Stop, false, id});
        s.stopQueued = false;
      }
      if (s.maxDataQueued && !refsFull()) {
        f.U8(0x11);
        f.Varint(static_cast<uint64_t>(id));
        f.Varint(s.recvMax);
        addRef({FrameRef::MaxStreamData, false, id});
        s.maxDataQueued = false;
      }
    }
    // Datagrams, oldest first, as many as fit.
    while (!dgramsOut_.empty()) {
      const auto& d = dgramsOut_.front();
      if (f.Left() < d.size() + 3) break;
      f.U8(0x31);
      f.VarintN(d.size(), 2);
      f.Bytes(d);
      dgramsOut_.pop_front();
      eliciting = true;
    }
    // Stream data, taking the streams in turn.
    if (!streams_.empty()) {
      auto it = streams_.lower_bound(static_cast<int64_t>(sendCursor_));
      for (size_t visited = 0; visited < streams_.size() && !refsFull() && f.Left() > 8; ++visited) {
        if (it == streams_.end()) it = streams_.begin();
        auto& [id, s] = *it;
        auto& st = *s.st;
        if (!st.writeErr && !s.resetSent) {
          while (!s.lost.empty() && !refsFull()) {
            auto& [off, len] = s.lost.front();
            const size_t hdr = streamHeaderLen(id, off);
            if (f.Left() <= hdr) break;
            const uint64_t n = std::min<uint64_t>(len, f.Left() - hdr);
            const bool fin = s.finLost && n == len && off + n == st.written;
            f.U8(static_cast<uint8_t>(0x08 | (off ? 0x04 : 0) | 0x02 | (fin ? 0x01 : 0)));
            f.Varint(static_cast<uint64_t>(id));
            if (off) f.Varint(off);
            f.VarintN(n, 2);
            auto dst = f.Take(static_cast<size_t>(n));
            (void)st.CopyAt(off, dst);
            addRef({FrameRef::Stream, fin, id, off, n});
            if (fin) s.finLost = false;
            off += n;
            len -= n;
            if (len == 0) s.lost.pop_front();
          }
          if (s.finLost && s.lost.empty() && !refsFull() && f.Left() > streamHeaderLen(id, st.written)) {
            f.U8(static_cast<uint8_t>(0x08 | (st.written ? 0x04 : 0) | 0x02 | 0x01));
            f.Varint(static_cast<uint64_t>(id));
            if (st.written) f.Varint(st.written);
            f.VarintN(0, 2);
            addRef({FrameRef::Stream, true, id, st.written, 0});
            s.finLost = false;
          }
          const uint64_t off = st.sent;
          const size_t hdr = streamHeaderLen(id, off);
          // Blocked by the peer's limits: say so once per limit, so that a lost window update
          // is sent again at once instead of after a probe timeout.
          if (st.written > off && !refsFull() && f.Left() > 20) {
            if (off >= s.maxSend && s.blockedAt != s.maxSend + 1) {
              f.U8(0x15);
              f.Varint(static_cast<uint64_t>(id));
              f.Varint(s.maxSend);
              s.blockedAt = s.maxSend + 1;
              eliciting = true;
            }
            if (sentData_ >= maxSendData_ && dataBlockedAt_ != maxSendData_ + 1) {
              f.U8(0x14);
              f.Varint(maxSendData_);
              dataBlockedAt_ = maxSendData_ + 1;
              eliciting = true;
            }
          }
          uint64_t n = st.written - off;
          n = std::min(n, s.maxSend > off ? s.maxSend - off : 0);
          n = std::min(n, maxSendData_ - sentData_);
          const bool finNow = st.finQueued && !st.finSent && off + n == st.written;
          if ((n > 0 || finNow) && !refsFull() && f.Left() > hdr) {
            n = std::min<uint64_t>(n, f.Left() - hdr);
            const bool fin = st.finQueued && !st.finSent && off + n == st.written;
            if (n > 0 || fin) {
              f.U8(static_cast<uint8_t>(0x08 | (off ? 0x04 : 0) | 0x02 | (fin ? 0x01 : 0)));
              f.Varint(static_cast<uint64_t>(id));
              if (off) f.Varint(off);
              f.VarintN(n, 2);
              auto dst = f.Take(static_cast<size_t>(n));
              (void)st.CopyAt(off, dst);
              st.Sent(n, fin);
              sentData_ += n;
              addRef({FrameRef::Stream, fin, id, off, n});
            }
          }
        }
        sendCursor_ = static_cast<size_t>(id) + 1;
        ++it;
      }
    }
  }
  if (probe && !eliciting && f.Left() > 0) {
    f.U8(0x01);  // PING
    eliciting = true;
  }
  if (f.Len() == 0) return 0;
  // Padding: to the datagram minimum asked for, and enough for the header-protection sample.
  size_t total = payloadStart + f.Len() + wire::kTagLen;
  if (padTo > total) f.Zeros(std::min(padTo - total, f.Left()));
  if (f.Len() + pnLen < 4) f.Zeros(4 - pnLen - f.Len());
  if (!f.Ok()) return 0;
  const size_t payloadLen = f.Len();
  if (lengthAt) {
    wire::Writer lw(out.subspan(lengthAt, 2));
    lw.VarintN(pnLen + payloadLen + wire::kTagLen, 2);
  }
  auto n = key->Protect(out.subspan(0, maxLen), pnOffset, pnLen, payloadLen, pn);
  if (!n) return 0;
  ++sp.nextPN;
  rec.size = static_cast<uint32_t>(*n);
  rec.ackEliciting = eliciting;
  rec.inFlight = eliciting || padTo > 0;
  elicited = eliciting;
  onPacketSent(spIndex, rec);
  return *n;
}

void Conn::writeCloseOnly() {
  // One CONNECTION_CLOSE in the best space we have keys for; before 1-RTT an application's
  // close goes as a transport APPLICATION_ERROR without its reason, which could say too much.
  std::array<uint8_t, 1500> buf;
  Space best = kInitial;
  for (Space sp : {kInitial, kHandshake, kApp}) {
    if (spaces_[sp].tx && !spaces_[sp].discarded && (sp != kApp || tlsDone_ || server_)) best = sp;
  }
  auto& sp = spaces_[best];
  if (!sp.tx || sp.discarded) return;
  const bool app = closeApp_ && best == kApp;
  const uint64_t code = closeApp_ && !app ? kApplicationError : closeCode_;
  const std::string reason = closeApp_ && !app ? std::string() : closeReason_.substr(0, 256);
  const uint64_t pn = sp.nextPN++;
  const size_t pnLen = 4;
  wire::Writer w(buf);
  const size_t lengthAt = writeHeader(w, best, best == kApp, pnLen);
  const size_t pnOffset = w.Len();
  w.Uint(pn, pnLen);
  const size_t start = w.Len();
  w.U8(app ? 0x1d : 0x1c);
  w.Varint(code);
  if (!app) w.Varint(0);
  w.Varint(reason.size());
  w.Bytes(std::span(reinterpret_cast<const uint8_t*>(reason.data()), reason.size()));
  size_t payloadLen = w.Len() - start;
  const bool clientInitial = best == kInitial && !server_;
  size_t want = clientInitial ? kMinInitialDatagram - wire::kTagLen : 0;
  if (w.Len() < want) {
    w.Zeros(want - w.Len());
    payloadLen = w.Len() - start;
  }
  if (!w.Ok()) return;
  if (lengthAt) {
    wire::Writer lw(std::span<uint8_t>(buf).subspan(lengthAt, 2));
    lw.VarintN(pnLen + payloadLen + wire::kTagLen, 2);
  }
  auto n = sp.tx->Protect(buf, pnOffset, pnLen, payloadLen, pn);
  if (n) sender_->Push(buf.data(), *n, remote_);
}

}  // namespace core::transport::quic::own
