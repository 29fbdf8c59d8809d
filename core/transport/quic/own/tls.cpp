// The TLS side of a connection: GnuTLS runs the handshake; QUIC carries its messages in CRYPTO
// frames and takes its secrets for packet protection. GnuTLS calls back into the connection
// from inside gnutls_handshake and gnutls_handshake_write, which run under the connection's lock.
#include <gnutls/crypto.h>
#include <openssl/crypto.h>

#include "core/common/crypto/hash.hpp"

#include "core/common/format/format.hpp"
#include "core/transport/quic/own/conn.hpp"

namespace core::transport::quic::own {

namespace {

// Hands back the pointer initTLS stores in the session. No callback checks it for null, so it must
// be set before the handshake starts, and the Conn must stay at that address while the session
// lives.
Conn* self(gnutls_session_t s) { return static_cast<Conn*>(gnutls_session_get_ptr(s)); }

int secretCB(gnutls_session_t s, gnutls_record_encryption_level_t level, const void* rd, const void* wr, size_t n) {
  return self(s)->onSecret(level, rd, wr, n);
}
int readCB(gnutls_session_t s, gnutls_record_encryption_level_t level, gnutls_handshake_description_t, const void* data,
           size_t n) {
  return self(s)->onHandshakeData(level, data, n);
}
int alertCB(gnutls_session_t s, gnutls_record_encryption_level_t, gnutls_alert_level_t,
            gnutls_alert_description_t desc) {
  return self(s)->onAlert(desc);
}
int paramsRecvCB(gnutls_session_t s, const unsigned char* data, size_t n) { return self(s)->onPeerParams(data, n); }
int paramsSendCB(gnutls_session_t s, gnutls_buffer_t out) { return self(s)->writeLocalParams(out); }
int ticketCB(gnutls_session_t s, unsigned, unsigned, unsigned, const gnutls_datum_t*) { return self(s)->onTicket(); }
int pinCB(gnutls_session_t s) { return self(s)->checkPin(); }

// A cipher outside these three gives nullopt, which makes onSecret return -1 and so fail the
// handshake.
std::optional<wire::Suite> suiteOf(gnutls_cipher_algorithm_t c) {
  switch (c) {
    case GNUTLS_CIPHER_AES_128_GCM:
      return wire::Suite::AES128GCM;
    case GNUTLS_CIPHER_AES_256_GCM:
      return wire::Suite::AES256GCM;
    case GNUTLS_CIPHER_CHACHA20_POLY1305:
      return wire::Suite::ChaCha20Poly1305;
    default:
      return std::nullopt;
  }
}

// The default also covers the early level: 0-RTT and 1-RTT packets share one packet number space
// in QUIC.
Space spaceOf(gnutls_record_encryption_level_t level) {
  switch (level) {
    case GNUTLS_ENCRYPTION_LEVEL_INITIAL:
      return kInitial;
    case GNUTLS_ENCRYPTION_LEVEL_HANDSHAKE:
      return kHandshake;
    default:
      return kApp;
  }
}

// The base for TLS failures, to which the alert number is added: alert 40 gives 0x100 + 40 =
// 0x128.
constexpr uint64_t kCryptoError = 0x100;
constexpr uint64_t kProtocolViolation = 0x0a;
constexpr uint64_t kTransportParameterError = 0x08;

}  // namespace

Status Conn::initTLS() {
  // QUIC does not use the TLS EndOfEarlyData message, so GnuTLS is told to leave it out.
  unsigned flags = (server_ ? GNUTLS_SERVER : GNUTLS_CLIENT) | GNUTLS_NO_END_OF_EARLY_DATA;
  if (opt_.allow0RTT) flags |= GNUTLS_ENABLE_EARLY_DATA;
  if (gnutls_init(&tls_, flags) != 0) return Fail(Wrap(ErrHandshakeFailed, "tls session"));
  // Only the TLS 1.3 suites QUIC defines packet protection for.
  const char* prio =
      "NORMAL:-VERS-ALL:+VERS-TLS1.3:-CIPHER-ALL:+AES-128-GCM:+AES-256-GCM:+CHACHA20-POLY1305:"
      "-GROUP-ALL:+GROUP-X25519:+GROUP-SECP256R1:+GROUP-SECP384R1:+GROUP-SECP521R1:%DISABLE_TLS13_COMPAT_MODE";
  if (gnutls_priority_set_direct(tls_, prio, nullptr) != 0) return Fail(Wrap(ErrHandshakeFailed, "tls priority"));
  gnutls_session_set_ptr(tls_, this);
  gnutls_handshake_set_secret_function(tls_, secretCB);
  gnutls_handshake_set_read_function(tls_, readCB);
  gnutls_alert_set_read_function(tls_, alertCB);
  // The client's parameters travel in its ClientHello and the server's in EncryptedExtensions, so
  // the extension is registered for both messages.
  const unsigned extFlags = GNUTLS_EXT_FLAG_TLS | GNUTLS_EXT_FLAG_CLIENT_HELLO | GNUTLS_EXT_FLAG_EE;
  if (gnutls_session_ext_register(tls_, "QUIC Transport Parameters", 0x39, GNUTLS_EXT_TLS, paramsRecvCB, paramsSendCB,
                                  nullptr, nullptr, nullptr, extFlags) != 0) {
    return Fail(Wrap(ErrHandshakeFailed, "tls transport parameters"));
  }
  // GnuTLS keeps a pointer to the credentials, not a copy, so opt_.cred has to outlive the
  // session. releaseTLS keeps that order.
  if (gnutls_credentials_set(tls_, GNUTLS_CRD_CERTIFICATE, opt_.cred->cred) != 0) {
    return Fail(Wrap(ErrHandshakeFailed, "tls credentials"));
  }
  std::vector<gnutls_datum_t> protos;
  for (const auto& p : opt_.alpn) {
    protos.push_back({reinterpret_cast<unsigned char*>(const_cast<char*>(p.data())), static_cast<unsigned>(p.size())});
  }
  if (!protos.empty()) {
    const unsigned aflags = GNUTLS_ALPN_MANDATORY | (server_ ? GNUTLS_ALPN_SERVER_PRECEDENCE : 0);
    if (gnutls_alpn_set_protocols(tls_, protos.data(), static_cast<unsigned>(protos.size()), aflags) != 0) {
      return Fail(Wrap(ErrHandshakeFailed, "tls alpn"));
    }
  }
  if (server_) {
    // A ticket key of size zero means the server issues no tickets, which is not an error.
    if (opt_.cred->ticketKey.size && gnutls_session_ticket_enable_server(tls_, &opt_.cred->ticketKey) != 0) {
      return Fail(Wrap(ErrHandshakeFailed, "tls tickets"));
    }
    if (opt_.allow0RTT && opt_.cred->antiReplay) {
      // Early data is taken once per ClientHello: GnuTLS's anti-replay refuses a replayed one.
      gnutls_anti_replay_enable(tls_, opt_.cred->antiReplay);
      // QUIC limits early data through its own flow control, so the TLS limit is set to the
      // maximum.
      gnutls_record_set_max_early_data_size(tls_, 0xffffffffu);
    }
    return {};
  }
  const auto& name = opt_.serverName;
  // Server name indication carries DNS names only, so an IP address is not sent.
  if (!name.empty() && !net::ParseIP(name)) gnutls_server_name_set(tls_, GNUTLS_NAME_DNS, name.data(), name.size());
  // A pin takes the place of the usual check: when it is set, opt_.verify is not looked at.
  if (opt_.pin) {
    gnutls_session_set_verify_function(tls_, pinCB);
  } else if (opt_.verify) {
    // GnuTLS keeps this name pointer for later use, so opt_.serverName must not change during the
    // handshake. An empty name passes null, and then the chain is checked without a host name.
    gnutls_session_set_verify_cert(tls_, name.empty() ? nullptr : name.c_str(), 0);
  }
  gnutls_handshake_set_hook_function(tls_, GNUTLS_HANDSHAKE_NEW_SESSION_TICKET, GNUTLS_HOOK_POST, ticketCB);
  return {};
}

// Compares the SHA-256 of the peer's first certificate, taken whole, with the pin, so a renewed
// certificate needs a new pin even if its key is the same. The pin must hold at least as many
// bytes as the digest. Any nonzero result ends the handshake.
int Conn::checkPin() const {
  unsigned n = 0;
  const gnutls_datum_t* peers = gnutls_certificate_get_peers(tls_, &n);
  if (!peers || n == 0) return GNUTLS_E_CERTIFICATE_ERROR;
  const auto digest = common::crypto::SHA256(std::span<const uint8_t>(peers[0].data, peers[0].size));
  if (CRYPTO_memcmp(digest.data(), opt_.pin->data(), digest.size()) != 0) return GNUTLS_E_CERTIFICATE_ERROR;
  return 0;
}

// Turns the secrets of one level into packet keys. A null rd or wr means that direction has no
// secret in this call, and its present key is left alone.
int Conn::onSecret(gnutls_record_encryption_level_t level, const void* rd, const void* wr, size_t n) {
  const bool early = level == GNUTLS_ENCRYPTION_LEVEL_EARLY;
  // Early secrets exist before this handshake has settled on a cipher, so their suite comes from
  // the resumed session.
  auto suite = suiteOf(early ? gnutls_early_cipher_get(tls_) : gnutls_cipher_get(tls_));
  if (!suite) return -1;
  auto make = [&](const void* secret) -> std::optional<wire::PacketKey> {
    if (!secret) return std::nullopt;
    auto k = wire::PacketKey::Make(*suite, std::span(static_cast<const uint8_t*>(secret), n));
    if (!k) return std::nullopt;
    return std::move(*k);
  };
  if (early) {
    // 0-RTT keys are one-way: the client writes, the server reads.
    if (server_ && rd) rx0RTT_ = make(rd);
    // Without remembered parameters there are no limits to send under, so no 0-RTT write key is
    // made.
    if (!server_ && wr && earlyParams_) {
      tx0RTT_ = make(wr);
      if (tx0RTT_) {
        // Until the server says otherwise, its limits are the ones it gave last time.
        const TransportParams& p = *earlyParams_;
        maxSendData_ = p.initialMaxData;
        peerMaxBidi_ = static_cast<int64_t>(p.initialMaxStreamsBidi);
        peerMaxUni_ = static_cast<int64_t>(p.initialMaxStreamsUni);
        peer_.initialMaxStreamDataBidiRemote = p.initialMaxStreamDataBidiRemote;
        peer_.initialMaxStreamDataBidiLocal = p.initialMaxStreamDataBidiLocal;
        peer_.initialMaxStreamDataUni = p.initialMaxStreamDataUni;
        earlyAttempted_ = true;
        changed_.WakeAll();
        wake(stateWait_);
      }
    }
    // Early data is optional: a key that could not be made does not fail the handshake, unlike at
    // the other levels below.
    return 0;
  }
  auto& sp = spaces_[spaceOf(level)];
  if (rd) {
    sp.rx = make(rd);
    if (!sp.rx) return -1;
    // Only application keys can be updated in QUIC, so only here is the following read key derived
    // ahead of time.
    if (level == GNUTLS_ENCRYPTION_LEVEL_APPLICATION) {
      auto next = sp.rx->Next();
      if (next) rxNext_ = std::move(*next);
    }
  }
  if (wr) {
    sp.tx = make(wr);
    if (!sp.tx) return -1;
  }
  return 0;
}

int Conn::onHandshakeData(gnutls_record_encryption_level_t level, const void* data, size_t n) {
  auto& sp = spaces_[spaceOf(level)];
  const auto* p = static_cast<const uint8_t*>(data);
  // The bytes are copied because GnuTLS's buffer is valid only during the callback. Nothing is
  // sent here.
  sp.cryptoOut.insert(sp.cryptoOut.end(), p, p + n);
  return 0;
}

int Conn::onAlert(gnutls_alert_description_t desc) {
  closeWith(kCryptoError + static_cast<uint64_t>(desc), false,
            gnutls_alert_get_name(desc) ? gnutls_alert_get_name(desc) : "",
            Wrap(ErrHandshakeFailed, Sprintf("tls alert %s", gnutls_alert_get_name(desc))));
  return 0;
}

// Runs while GnuTLS builds its message, so local_ must be complete before the first
// gnutls_handshake. Success returns the byte count, failure a negative value.
int Conn::writeLocalParams(gnutls_buffer_t out) {
  const auto b = EncodeParams(local_);
  if (gnutls_buffer_append_data(out, b.data(), b.size()) != 0) return -1;
  return static_cast<int>(b.size());
}

int Conn::onPeerParams(const unsigned char* data, size_t n) {
  auto p = DecodeParams(std::span(data, n), !server_);
  if (!p) {
    closeWith(kTransportParameterError, false, "transport parameters", Wrap(ErrHandshakeFailed, p.error().Message()));
    return -1;
  }
  // The ids either side saw must be the ones the other says it used.
  const bool idsOk = server_ ? p->initialSCID && *p->initialSCID == dcid_
                             : p->initialSCID && *p->initialSCID == dcid_ && p->originalDCID &&
                                   *p->originalDCID == originalDCID_ &&
                                   (retrySCID_.empty() ? !p->retrySCID : p->retrySCID && *p->retrySCID == retrySCID_);
  // A server checks only the client's source id. A client also needs its original destination id
  // echoed, and a retry id exactly when it followed a Retry: without one, a retry id that is
  // present fails the check.
  if (!idsOk) {
    closeWith(kTransportParameterError, false, "connection ids", Wrap(ErrHandshakeFailed, "connection id mismatch"));
    return -1;
  }
  // Replaces the whole set, including limits onSecret filled in for 0-RTT. It comes after the id
  // check, so rejected parameters never reach peer_.
  peer_ = std::move(*p);
  peerParamsKnown_ = true;
  if (peer_.statelessResetToken) peerResetToken_ = peer_.statelessResetToken;
  maxSendData_ = peer_.initialMaxData;
  peerMaxBidi_ = static_cast<int64_t>(peer_.initialMaxStreamsBidi);
  peerMaxUni_ = static_cast<int64_t>(peer_.initialMaxStreamsUni);
  for (auto& [id, s] : streams_) {
    // Streams opened before the parameters (0-RTT) take the limits now.
    if (localStream(id)) {
      // Bit 2 of a stream id marks a unidirectional stream: 6 & 2 is 2, while 4 & 2 is 0. The
      // larger limit wins, as credit once given is not taken back: 1000 from 0-RTT stays 1000 if
      // the new value is 800.
      s.maxSend = std::max(s.maxSend, (id & 2) ? peer_.initialMaxStreamDataUni : peer_.initialMaxStreamDataBidiRemote);
    }
  }
  if (peer_.maxIdleTimeoutMs) {
    const Duration theirs = std::chrono::milliseconds(peer_.maxIdleTimeoutMs);
    // The shorter timeout holds, and zero means none: 30 s here and 10 s there give 10 s, as do 0
    // and 10 s.
    if (idle_.count() == 0 || theirs < idle_) idle_ = theirs;
  }
  return 0;
}

int Conn::onTicket() {
  // Set before anything can fail, so feedCrypto can release the session even if the ticket is not
  // stored. The release cannot happen here, because GnuTLS is still running on this session.
  ticketSeen_ = true;
  if (!opt_.sessions) return 0;
  gnutls_datum_t d{};
  if (gnutls_session_get_data2(tls_, &d) != 0) return 0;
  Session st;
  st.Ticket.assign(d.data, d.data + d.size);
  gnutls_free(d.data);
  // The server's limits are kept beside the ticket, since 0-RTT on a later connection is sent
  // before new ones arrive.
  st.TransportParams = EncodeParams(peer_);
  opt_.sessions->Put(Sprintf("%s|%s|%s", opt_.serverName, remote_, opt_.sessionScope), std::move(st));
  return 0;
}

// Does nothing on a second call. It must not run inside a GnuTLS callback, and the credentials go
// only after the session that points to them.
void Conn::releaseTLS() {
  if (!tls_) return;
  gnutls_deinit(tls_);
  tls_ = nullptr;
  // A client's credentials (its trust store) served this handshake alone.
  if (!server_) opt_.cred.reset();
}

// Hands GnuTLS the buffered CRYPTO bytes in stream order, then steps the handshake. cryptoEarly
// maps stream offsets to chunks, and cryptoRecv is the next offset to hand over. With cryptoRecv
// at 100, a 50-byte chunk at 80 has 20 bytes skipped and 30 passed on, moving cryptoRecv to 130.
void Conn::feedCrypto(Space spIndex) {
  auto& sp = spaces_[spIndex];
  if (!tls_) {
    // After the handshake nothing more is taken (a server's session is gone by then).
    sp.cryptoEarly.clear();
    sp.cryptoEarlyBytes = 0;
    return;
  }
  // err_ is tested on each round because a callback inside gnutls_handshake_write may close the
  // connection.
  while (!sp.cryptoEarly.empty() && !err_) {
    auto it = sp.cryptoEarly.begin();
    // A gap: this chunk and those after it wait until the missing bytes arrive.
    if (it->first > sp.cryptoRecv) break;
    const uint64_t skip = sp.cryptoRecv - it->first;
    if (skip < it->second.size()) {
      const auto level = spIndex == kInitial     ? GNUTLS_ENCRYPTION_LEVEL_INITIAL
                         : spIndex == kHandshake ? GNUTLS_ENCRYPTION_LEVEL_HANDSHAKE
                                                 : GNUTLS_ENCRYPTION_LEVEL_APPLICATION;
      const int rv =
          gnutls_handshake_write(tls_, level, it->second.data() + skip, it->second.size() - static_cast<size_t>(skip));
      sp.cryptoRecv += it->second.size() - skip;
      if (rv < 0 && gnutls_error_is_fatal(rv)) {
        int al = 0;
        const int alert = gnutls_error_to_alert(rv, &al);
        // If GnuTLS has no alert for the error, 80 is used, giving 0x100 + 80 = 0x150.
        closeWith(kCryptoError + static_cast<uint64_t>(alert < 0 ? 80 : alert), false, gnutls_strerror(rv),
                  Wrap(ErrHandshakeFailed, gnutls_strerror(rv)));
        return;
      }
    }
    // The count covers the whole chunk, skipped bytes included, so it stays in step with what the
    // map holds.
    sp.cryptoEarlyBytes -= it->second.size();
    sp.cryptoEarly.erase(it);
  }
  if (err_) return;
  if (tlsDone_) {
    // A client keeps its session for the server's ticket (when it keeps tickets at all).
    if (!server_ && (ticketSeen_ || !opt_.sessions)) releaseTLS();
    return;
  }
  // Reached even when nothing was fed, so a call with an empty buffer still moves the handshake
  // on. A non-fatal error means it is waiting for more messages.
  const int rv = gnutls_handshake(tls_);
  if (rv == 0) {
    // Must come before releaseTLS, since it reads the protocol, resumption and early data results
    // from the session.
    handshakeDone();
    // The server's tickets went out with its handshake; a client without a ticket cache needs
    // none.
    if (!err_ && (server_ || !opt_.sessions)) releaseTLS();
    return;
  }
  if (gnutls_error_is_fatal(rv)) {
    // A callback may already have closed the connection with a more exact reason, which is kept.
    if (err_) return;
    int al = 0;
    const int alert = gnutls_error_to_alert(rv, &al);
    closeWith(kCryptoError + static_cast<uint64_t>(alert < 0 ? 80 : alert), false, gnutls_strerror(rv),
              Wrap(ErrHandshakeFailed, gnutls_strerror(rv)));
  }
}

void Conn::earlyRejected() {
  // The server dropped what went in 0-RTT: those streams fail (their callers try again on the
  // connection as it is now), and their ids are free again.
  for (auto& [id, s] : streams_) s.st->Fail(Err0RTTRejected);
  streams_.clear();
  openedBidi_ = openedUni_ = 0;
  auto& sp = spaces_[kApp];
  for (const auto& p : sp.sent) {
    // bytesInFlight_ is a total for the connection, so only packets of this space still counted in
    // it are taken off. This must precede sent.clear(), which loses their sizes.
    if (!p.done && p.inFlight) bytesInFlight_ -= p.size;
  }
  sp.sent.clear();
  sp.elicitingInFlight = 0;
  // The rejected bytes no longer count against the peer's connection limit.
  sentData_ = 0;
  wakeEverything();
}

void Conn::handshakeDone() {
  tlsDone_ = true;
  gnutls_datum_t proto{};
  if (gnutls_alpn_get_selected_protocol(tls_, &proto) == 0) {
    alpn_.assign(reinterpret_cast<const char*>(proto.data), proto.size);
  }
  resumed_ = gnutls_session_is_resumed(tls_) != 0;
  if (!server_ && earlyAttempted_) {
    earlyAccepted_ = (gnutls_session_get_flags(tls_) & GNUTLS_SFLAGS_EARLY_DATA) != 0;
    // The 0-RTT write key goes whether or not the server accepted, as later data uses the 1-RTT
    // key.
    tx0RTT_.reset();
    if (!earlyAccepted_) earlyRejected();
  }
  // Having offered protocols, this end does not go on without an agreed one, even though TLS
  // itself completed.
  if (!opt_.alpn.empty() && alpn_.empty()) {
    closeWith(kCryptoError + 120, false, "no application protocol",
              Wrap(ErrHandshakeFailed, "no application protocol"));
    return;
  }
  if (!peerParamsKnown_) {
    closeWith(kProtocolViolation, false, "no transport parameters",
              Wrap(ErrHandshakeFailed, "the peer sent no transport parameters"));
    return;
  }
  if (server_) {
    // The server's handshake is confirmed once TLS completes; it tells the client so.
    confirmed_ = true;
    handshakeDoneQueued_ = true;
    if (hooks_.NewToken) {
      newToken_ = hooks_.NewToken(remote_);
      // An empty token means there is none to give, so nothing is queued.
      newTokenQueued_ = !newToken_.empty();
    }
    // Only the server drops the handshake space here; a client's handshake is not confirmed by TLS
    // completing alone.
    discardSpace(kHandshake);
  }
  wakeEverything();
}

}  // namespace core::transport::quic::own
