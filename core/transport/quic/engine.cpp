/*
 * Runs one QUIC connection, client or server side, on top of ngtcp2 with GnuTLS for the handshake.
 * Packets from the socket enter ngtcp2 through Receive, its callbacks change stream, datagram and
 * handshake state, and writePackets then gathers what is waiting into packets that Sender writes
 * to the socket in order. One mutex guards this state, and methods that neither lock nor take a
 * lock as argument expect the caller to hold it. Coroutines wait in Park on changed_ and test
 * their condition again after each wake. The first error stored in err_ ends the connection: from
 * then on ngtcp2 is given no more packets and waiters leave with that error.
 */
#include "core/transport/quic/engine.hpp"

#include <algorithm>
#include <cstring>
#include <random>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gnutls/crypto.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>

#include "core/common/format/format.hpp"
#include "core/transport/quic/stream.hpp"

namespace core::transport::quic::engine {

namespace asio = boost::asio;
namespace errors = common::errors;

namespace {

constexpr size_t kMaxPacket = 1452;             // what one UDP datagram of ours carries at most
constexpr size_t kDatagramQueue = 128;          // datagrams kept for a slow receiver
constexpr size_t kSendQueue = 1024;             // packets queued for the socket
constexpr uint64_t kStreamWindow = 256 * 1024;  // per stream, both directions
constexpr uint64_t kConnWindow = 1024 * 1024;
constexpr uint64_t kMaxStreams = 100;
constexpr size_t kCIDLen = 18;

// Steady-clock nanoseconds, the time base for each call into ngtcp2. TimerLoop turns ngtcp2's
// expiry straight back into a TimePoint, so both must count from the same epoch.
ngtcp2_tstamp nowTs() {
  return static_cast<ngtcp2_tstamp>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
          .count());
}

void randomBytes(uint8_t* dest, size_t n) {
  // gnutls_rnd draws from the same generator the handshake uses.
  if (gnutls_rnd(GNUTLS_RND_RANDOM, dest, n) != 0) {
    thread_local std::mt19937_64 gen{std::random_device{}()};
    for (size_t i = 0; i < n; ++i) dest[i] = static_cast<uint8_t>(gen());
  }
}

// addr ends up pointing into out, so out must stay in place as long as addr is used. The callers
// pass members of ConnImpl for both, which lets path_ remain valid for the connection's life.
void toSockaddr(const net::AddrPort& a, ngtcp2_sockaddr_union& out, ngtcp2_addr& addr) {
  auto ep = a.Udp();
  std::memcpy(&out, ep.data(), ep.size());
  addr.addr = &out.sa;
  addr.addrlen = static_cast<ngtcp2_socklen>(ep.size());
}

ConnImpl* self(void* user) { return static_cast<ConnImpl*>(user); }

// The ngtcp2 GnuTLS helpers know just the TLS session; they reach the connection through the ref
// stored as the session's pointer, and this function completes that step.
ngtcp2_conn* getConn(ngtcp2_crypto_conn_ref* ref) { return static_cast<ConnImpl*>(ref->user_data)->Raw(); }

void randCb(uint8_t* dest, size_t n, const ngtcp2_rand_ctx*) { randomBytes(dest, n); }

// Builds the table that links ngtcp2 to ConnImpl. The void pointer is the ConnImpl given when the
// connection was created, and lambdas without captures convert to the C function pointers needed.
// The callbacks run inside ngtcp2 calls made with the connection's mutex held, so the handlers
// must not lock it again: std::mutex is not recursive.
ngtcp2_callbacks callbacks(bool server) {
  ngtcp2_callbacks cb{};
  if (server) {
    cb.recv_client_initial = ngtcp2_crypto_recv_client_initial_cb;
  } else {
    cb.client_initial = ngtcp2_crypto_client_initial_cb;
    cb.recv_retry = ngtcp2_crypto_recv_retry_cb;
  }
  cb.recv_crypto_data = ngtcp2_crypto_recv_crypto_data_cb;
  cb.encrypt = ngtcp2_crypto_encrypt_cb;
  cb.decrypt = ngtcp2_crypto_decrypt_cb;
  cb.hp_mask = ngtcp2_crypto_hp_mask_cb;
  cb.update_key = ngtcp2_crypto_update_key_cb;
  cb.delete_crypto_aead_ctx = ngtcp2_crypto_delete_crypto_aead_ctx_cb;
  cb.delete_crypto_cipher_ctx = ngtcp2_crypto_delete_crypto_cipher_ctx_cb;
  cb.get_path_challenge_data = ngtcp2_crypto_get_path_challenge_data_cb;
  cb.version_negotiation = ngtcp2_crypto_version_negotiation_cb;
  cb.rand = randCb;
  cb.handshake_completed = [](ngtcp2_conn*, void* u) { return self(u)->onHandshakeCompleted(); };
  cb.recv_stream_data = [](ngtcp2_conn*, uint32_t flags, int64_t id, uint64_t, const uint8_t* data, size_t n, void* u,
                           void*) { return self(u)->onStreamData(flags, id, data, n); };
  cb.acked_stream_data_offset = [](ngtcp2_conn*, int64_t id, uint64_t off, uint64_t n, void* u, void*) {
    return self(u)->onAcked(id, off, n);
  };
  cb.stream_open = [](ngtcp2_conn*, int64_t id, void* u) { return self(u)->onStreamOpen(id); };
  cb.stream_close = [](ngtcp2_conn*, uint32_t flags, int64_t id, uint64_t code, void* u, void*) {
    return self(u)->onStreamClose(flags, id, code);
  };
  cb.stream_reset = [](ngtcp2_conn*, int64_t id, uint64_t, uint64_t code, void* u, void*) {
    return self(u)->onStreamReset(id, code);
  };
  cb.stream_stop_sending = [](ngtcp2_conn*, int64_t id, uint64_t code, void* u, void*) {
    return self(u)->onStopSending(id, code);
  };
  // More streams are allowed now, so coroutines waiting in open() at the stream limit must try
  // again.
  cb.extend_max_local_streams_bidi = [](ngtcp2_conn*, uint64_t, void* u) {
    self(u)->Changed().WakeAll();
    return 0;
  };
  cb.extend_max_local_streams_uni = cb.extend_max_local_streams_bidi;
  // Waking is enough here. Receive calls writePackets after a successful read, and its list of
  // blocked streams starts empty, so a stream held back by the old limit gets another turn.
  cb.extend_max_stream_data = [](ngtcp2_conn*, int64_t, uint64_t, void* u, void*) {
    self(u)->Changed().WakeAll();
    return 0;
  };
  cb.recv_datagram = [](ngtcp2_conn*, uint32_t, const uint8_t* data, size_t n, void* u) {
    return self(u)->onDatagram(data, n);
  };
  cb.recv_new_token = [](ngtcp2_conn*, const ngtcp2_vec* token, void* u) { return self(u)->onNewToken(token); };
  cb.recv_stateless_reset = [](ngtcp2_conn*, const ngtcp2_pkt_stateless_reset*, void* u) {
    return self(u)->onStatelessReset();
  };
  cb.early_data_rejected = [](ngtcp2_conn*, void* u) { return self(u)->onEarlyDataRejected(); };
  cb.get_new_connection_id = [](ngtcp2_conn*, ngtcp2_cid* cid, uint8_t* token, size_t len, void* u) {
    return self(u)->onNewCID(cid, token, len);
  };
  cb.remove_connection_id = [](ngtcp2_conn*, const ngtcp2_cid* cid, void* u) { return self(u)->onRemoveCID(cid); };
  return cb;
}

// Maps the configured limit: negative means no streams at all, zero means the default, anything
// else is taken as it is. So -1 gives 0, 0 gives 100 and 7 gives 7.
uint64_t streamLimit(int64_t v) { return v < 0 ? 0 : v == 0 ? kMaxStreams : static_cast<uint64_t>(v); }

// What this side announces to the peer. A window of zero in the config selects the default: 256
// KiB per stream and 1 MiB for the whole connection, so four streams with full windows use up the
// connection's share.
ngtcp2_transport_params localParams(Duration idle, bool datagrams, const TransportConfig& t) {
  ngtcp2_transport_params p;
  ngtcp2_transport_params_default(&p);
  const uint64_t streamWindow = t.InitialStreamReceiveWindow ? t.InitialStreamReceiveWindow : kStreamWindow;
  p.initial_max_stream_data_bidi_local = streamWindow;
  p.initial_max_stream_data_bidi_remote = streamWindow;
  p.initial_max_stream_data_uni = streamWindow;
  p.initial_max_data = t.InitialConnectionReceiveWindow ? t.InitialConnectionReceiveWindow : kConnWindow;
  p.initial_max_streams_bidi = streamLimit(t.MaxIncomingStreams);
  p.initial_max_streams_uni = streamLimit(t.MaxIncomingUniStreams);
  // The count is passed on unconverted, and ngtcp2 measures durations in nanoseconds, so Duration
  // must count nanoseconds too.
  p.max_idle_timeout = static_cast<ngtcp2_duration>(idle.count());
  p.active_connection_id_limit = 4;
  // Left at its default of zero, this parameter tells the peer that it may not send DATAGRAM
  // frames.
  if (datagrams) p.max_datagram_frame_size = 65535;
  return p;
}

// A handshake timeout of zero or less keeps ngtcp2's default; NewServer relies on that by passing
// an empty duration.
ngtcp2_settings baseSettings(Duration handshakeTimeout) {
  ngtcp2_settings s;
  ngtcp2_settings_default(&s);
  s.initial_ts = nowTs();
  s.max_tx_udp_payload_size = kMaxPacket;
  if (handshakeTimeout.count() > 0) s.handshake_timeout = static_cast<ngtcp2_duration>(handshakeTimeout.count());
  return s;
}

// Key for both the token store and the session store. It joins the name and the address, so what
// one server address issued is not offered to another address under the same name.
std::string storeKeyOf(const std::string& serverName, const net::AddrPort& remote) {
  return Sprintf("%s|%s", serverName, remote);
}

// GnuTLS hands the ticket over in a hook of its handshake.
int ticketHook(gnutls_session_t session, unsigned, unsigned, unsigned, const gnutls_datum_t*) {
  // The session pointer is the ref_ set in initTLS, not the ConnImpl itself, hence the two steps.
  auto* ref = static_cast<ngtcp2_crypto_conn_ref*>(gnutls_session_get_ptr(session));
  return static_cast<ConnImpl*>(ref->user_data)->onTicket();
}

}  // namespace

// ---- Sender ----

void Sender::Push(const uint8_t* data, size_t n, const net::AddrPort& to) {
  {
    std::lock_guard l(mu_);
    // Packets over the limit, or pushed after CloseWhenDrained, are dropped without an error. To
    // QUIC that is ordinary packet loss, and blocking here would stall a caller that holds the
    // connection's mutex.
    if (closeAfter_ || queue_.size() >= kSendQueue) return;
    // The bytes are copied because callers reuse or discard their packet buffer as soon as this
    // returns.
    queue_.emplace_back(std::vector<uint8_t>(data, data + n), to);
    if (running_) return;
    // Set under the lock together with the push, so two callers cannot both start a drain task. A
    // single task also keeps the packets in the order they were pushed.
    running_ = true;
  }
  // Outside the lock: a task spawned onto an idle strand may start running right here.
  task::Spawn(pc_->GetExecutor(), drain(shared_from_this()), "quic sender");
}

// Closes the socket once the packets already queued have been handed to it, so that a final
// CONNECTION_CLOSE still gets out. If a drain task is running it does the closing when it finds
// the queue empty; otherwise the socket is closed here.
void Sender::CloseWhenDrained() {
  bool now;
  {
    std::lock_guard l(mu_);
    closeAfter_ = true;
    now = !running_;
  }
  if (now) (void)pc_->Close();
}

// keep holds the sender from the task's creation on: the connections that push may all be
// gone before the task first runs.
Task<void> Sender::drain([[maybe_unused]] std::shared_ptr<Sender> keep) {
  for (;;) {
    std::pair<std::vector<uint8_t>, net::AddrPort> pkt;
    {
      std::unique_lock l(mu_);
      if (queue_.empty()) {
        // Cleared under the same lock that saw the queue empty. A later Push then finds no task
        // running and starts a new one, so no packet is left behind unsent.
        running_ = false;
        const bool close = closeAfter_;
        l.unlock();
        if (close) (void)pc_->Close();
        co_return;
      }
      // The packet is moved out first so that the lock is released before the write suspends; Push
      // can add to the queue meanwhile.
      pkt = std::move(queue_.front());
      queue_.pop_front();
    }
    // A lost datagram is QUIC's to recover; a failed write is one.
    (void)co_await pc_->WriteTo(pkt.first, pkt.second);
  }
}

// ---- construction ----

ConnImpl::ConnImpl(bool server, std::shared_ptr<Sender> sender, net::AddrPort remote)
    : server_(server), sender_(std::move(sender)), remote_(std::move(remote)) {
  // ref_ stores the raw address of this object and GnuTLS later stores the address of ref_, so a
  // connection must not be copied or moved.
  ref_.get_conn = getConn;
  ref_.user_data = this;
}

// Either handle may be null when construction stopped half way. The connection goes first because
// it was given the TLS session as its native handle.
ConnImpl::~ConnImpl() {
  if (conn_) ngtcp2_conn_del(conn_);
  if (tls_) gnutls_deinit(tls_);
}

// Prepares the TLS session; cred_ must be set before the call. On failure tls_ may already exist,
// and the destructor frees it.
Result<void> ConnImpl::initTLS(const std::vector<std::string>& alpn, const std::string& serverName, bool verify,
                               bool early) {
  // QUIC does without TLS's EndOfEarlyData message, since packet types already separate early data
  // from the rest.
  unsigned flags = (server_ ? GNUTLS_SERVER : GNUTLS_CLIENT) | GNUTLS_NO_END_OF_EARLY_DATA;
  if (early) flags |= GNUTLS_ENABLE_EARLY_DATA;
  if (gnutls_init(&tls_, flags) != 0) return Fail(Wrap(ErrHandshakeFailed, "tls session"));
  // QUIC requires TLS 1.3 and forbids its middlebox compatibility mode, so older versions are
  // removed and that mode is switched off.
  const char* prio =
      "NORMAL:-VERS-ALL:+VERS-TLS1.3:-CIPHER-ALL:+AES-128-GCM:+AES-256-GCM:+CHACHA20-POLY1305:+AES-128-CCM:"
      "-GROUP-ALL:+GROUP-X25519:+GROUP-SECP256R1:+GROUP-SECP384R1:+GROUP-SECP521R1:%DISABLE_TLS13_COMPAT_MODE";
  if (gnutls_priority_set_direct(tls_, prio, nullptr) != 0) return Fail(Wrap(ErrHandshakeFailed, "tls priority"));
  int rv = server_ ? ngtcp2_crypto_gnutls_configure_server_session(tls_)
                   : ngtcp2_crypto_gnutls_configure_client_session(tls_);
  if (rv != 0) return Fail(Wrap(ErrHandshakeFailed, "tls quic setup"));
  // Both ngtcp2's helpers and ticketHook read this pointer and expect a ngtcp2_crypto_conn_ref
  // behind it.
  gnutls_session_set_ptr(tls_, &ref_);
  if (gnutls_credentials_set(tls_, GNUTLS_CRD_CERTIFICATE, cred_->cred) != 0) {
    return Fail(Wrap(ErrHandshakeFailed, "tls credentials"));
  }
  std::vector<gnutls_datum_t> protos;
  for (const auto& p : alpn) {
    protos.push_back({reinterpret_cast<unsigned char*>(const_cast<char*>(p.data())), static_cast<unsigned>(p.size())});
  }
  if (!protos.empty()) {
    // With the mandatory flag a handshake without a common protocol fails rather than going on
    // with none. On the server its own order of preference decides. An empty list skips ALPN
    // altogether.
    unsigned aflags = GNUTLS_ALPN_MANDATORY | (server_ ? GNUTLS_ALPN_SERVER_PRECEDENCE : 0);
    if (gnutls_alpn_set_protocols(tls_, protos.data(), static_cast<unsigned>(protos.size()), aflags) != 0) {
      return Fail(Wrap(ErrHandshakeFailed, "tls alpn"));
    }
  }
  if (server_) {
    // Without a ticket key the server issues no tickets, so its clients make a full handshake each
    // time.
    if (cred_->ticketKey.size && gnutls_session_ticket_enable_server(tls_, &cred_->ticketKey) != 0) {
      return Fail(Wrap(ErrHandshakeFailed, "tls tickets"));
    }
    if (early && cred_->antiReplay) {
      gnutls_anti_replay_enable(tls_, cred_->antiReplay);
      // QUIC fixes the early data size carried in a ticket at 0xffffffff; the real bound on 0-RTT
      // data comes from the flow control limits in the transport parameters.
      gnutls_record_set_max_early_data_size(tls_, 0xffffffffu);
    }
    return {};
  }
  // Server name indication carries DNS names, not IP literals, so an address is left out.
  if (!serverName.empty() && !net::ParseIP(serverName)) {
    gnutls_server_name_set(tls_, GNUTLS_NAME_DNS, serverName.data(), serverName.size());
  }
  if (verify) gnutls_session_set_verify_cert(tls_, serverName.empty() ? nullptr : serverName.c_str(), 0);
  // The hook runs after GnuTLS has processed the ticket message, when the session data exported in
  // onTicket includes it.
  gnutls_handshake_set_hook_function(tls_, GNUTLS_HANDSHAKE_NEW_SESSION_TICKET, GNUTLS_HOOK_POST, ticketHook);
  return {};
}

// Creates a client connection and queues its first packets before returning; the caller still has
// to run the read and timer loops. An error on the way drops the half-built object, whose
// destructor copes with missing handles.
Result<ConnImplPtr> ConnImpl::NewClient(std::shared_ptr<Sender> sender, net::AddrPort remote, const Config& cfg) {
  auto cred = ClientCredentials(cfg);
  if (!cred) return Fail(cred.error());
  ConnImplPtr c(new ConnImpl(false, std::move(sender), std::move(remote)));
  c->cred_ = *cred;
  c->datagrams_ = cfg.EnableDatagrams;
  c->keepSocket_ = cfg.KeepSocket;
  c->tokens_ = cfg.Tokens;
  c->sessions_ = cfg.Sessions;
  c->storeKey_ = storeKeyOf(cfg.ServerName, c->remote_);

  // The local address: the socket's own, or the unspecified one of the peer's family.
  auto local = c->sender_->Socket()->LocalAddr();
  net::AddrPort la;
  if (local.ip) {
    la = *local.ip;
  } else {
    la.addr = c->remote_.addr.is_v4() ? net::IP(asio::ip::address_v4()) : net::IP(asio::ip::address_v6());
  }
  // A dual-stack socket reaches an IPv4 peer at its IPv4-mapped address.
  c->wire_ = c->remote_;
  if (la.addr.is_v6() && c->remote_.addr.is_v4()) {
    c->wire_.addr = asio::ip::make_address_v6(asio::ip::v4_mapped, c->remote_.addr.to_v4());
  }
  toSockaddr(la, c->local_, c->path_.local);
  toSockaddr(c->wire_, c->peer_, c->path_.remote);

  // A client invents the server's first connection ID as well as its own. QUIC wants that one
  // unpredictable and at least 8 bytes long; 18 random bytes satisfy both.
  ngtcp2_cid dcid, scid;
  dcid.datalen = kCIDLen;
  randomBytes(dcid.data, dcid.datalen);
  scid.datalen = kCIDLen;
  randomBytes(scid.data, scid.datalen);
  auto settings = baseSettings(cfg.HandshakeTimeout);
  if (c->tokens_) {
    if (auto t = c->tokens_->Pop(c->storeKey_)) {
      // settings.token merely points at the bytes, so they move into a member instead of staying
      // in t, which ends with this block.
      c->token_ = std::move(*t);
      settings.token = {c->token_.data(), c->token_.size()};
    }
  }
  auto params = localParams(cfg.MaxIdleTimeout, cfg.EnableDatagrams, cfg.Transport);
  auto cb = callbacks(false);
  std::optional<Session> session;
  if (c->sessions_) session = c->sessions_->Get(c->storeKey_);
  // 0-RTT needs the server's transport parameters from the earlier session: until the handshake
  // brings new ones, they tell how much may be sent.
  const bool early = cfg.Allow0RTT && session && !session->TransportParams.empty();
  if (ngtcp2_conn_client_new(&c->conn_, &dcid, &scid, &c->path_, NGTCP2_PROTO_VER_V1, &cb, &settings, &params, nullptr,
                             c.get()) != 0) {
    return Fail(Wrap(ErrHandshakeFailed, "quic connection setup"));
  }
  if (auto st = c->initTLS(cfg.NextProtos, cfg.ServerName, !cfg.InsecureSkipVerify, early); !st) {
    return Fail(st.error());
  }
  if (session && !session->Ticket.empty()) {
    gnutls_datum_t d{session->Ticket.data(), static_cast<unsigned>(session->Ticket.size())};
    // A ticket that GnuTLS refuses is no error; the handshake simply runs in full. earlyAttempted_
    // is set after the ticket was loaded and the stored parameters decoded, so it stands for a
    // real 0-RTT attempt.
    if (gnutls_session_set_data(c->tls_, d.data, d.size) == 0 && early) {
      ngtcp2_transport_params tp;
      if (ngtcp2_decode_transport_params(&tp, NGTCP2_TRANSPORT_PARAMS_TYPE_ENCRYPTED_EXTENSIONS,
                                         session->TransportParams.data(), session->TransportParams.size()) == 0) {
        ngtcp2_conn_set_early_remote_transport_params(c->conn_, &tp);
        c->earlyAttempted_ = true;
      }
    }
  }
  // Must come before the first write, because that write starts the TLS handshake through this
  // handle.
  ngtcp2_conn_set_tls_native_handle(c->conn_, c->tls_);
  if (cfg.KeepAlivePeriod.count() > 0) {
    // At most half the idle timeout, so a keep-alive goes out before the connection would be
    // counted idle. A period of 20 s with an idle timeout of 30 s becomes 15 s.
    auto period = std::min(cfg.KeepAlivePeriod, cfg.MaxIdleTimeout / 2);
    ngtcp2_conn_set_keep_alive_timeout(c->conn_, static_cast<ngtcp2_duration>(period.count()));
  }
  std::lock_guard l(c->Mutex());
  // Produces the ClientHello, plus whatever else fits the first flight. writePackets returns
  // nothing, so a failure shows up in err_.
  c->writePackets();
  if (c->err_) return Fail(*c->err_);
  return c;
}

// Creates the server side from the header of a client's first packet. The packet itself is not
// read here; the caller has to pass it to Receive afterwards. AddCID and ResetSecret must be
// supplied in hooks, whereas Ended and RemoveCID are tested before use.
Result<ConnImplPtr> ConnImpl::NewServer(std::shared_ptr<Sender> sender, net::AddrPort remote, const ngtcp2_pkt_hd& hd,
                                        const ServerConfig& cfg, std::shared_ptr<Credentials> cred, ServerHooks hooks) {
  ConnImplPtr c(new ConnImpl(true, std::move(sender), std::move(remote)));
  c->cred_ = std::move(cred);
  c->hooks_ = std::move(hooks);
  c->datagrams_ = cfg.EnableDatagrams;
  auto local = c->sender_->Socket()->LocalAddr();
  toSockaddr(local.ip ? *local.ip : net::AddrPort{}, c->local_, c->path_.local);
  c->wire_ = c->remote_;
  toSockaddr(c->wire_, c->peer_, c->path_.remote);

  ngtcp2_cid scid;
  scid.datalen = kCIDLen;
  randomBytes(scid.data, scid.datalen);
  auto settings = baseSettings({});
  settings.token = hd.token;
  auto params = localParams(cfg.MaxIdleTimeout, cfg.EnableDatagrams, cfg.Transport);
  // The client compares this with the destination ID it chose for its first packet and gives up on
  // a mismatch.
  params.original_dcid = hd.dcid;
  params.stateless_reset_token_present = 1;
  // The reset token is computed from the secret and the connection ID, so it can be worked out
  // again from the ID when the connection's state is gone. onNewCID derives later tokens the same
  // way.
  if (ngtcp2_crypto_generate_stateless_reset_token(params.stateless_reset_token, c->hooks_.ResetSecret.data(),
                                                   c->hooks_.ResetSecret.size(), &scid) != 0) {
    return Fail(Wrap(ErrHandshakeFailed, "quic stateless reset token"));
  }
  auto cb = callbacks(true);
  // The roles swap here: the client's source ID becomes the destination of our packets, and the
  // fresh scid is how the client addresses us from now on.
  if (ngtcp2_conn_server_new(&c->conn_, &hd.scid, &scid, &c->path_, hd.version, &cb, &settings, &params, nullptr,
                             c.get()) != 0) {
    return Fail(Wrap(ErrHandshakeFailed, "quic connection setup"));
  }
  if (auto st = c->initTLS(cfg.NextProtos, {}, false, cfg.Allow0RTT); !st) return Fail(st.error());
  ngtcp2_conn_set_tls_native_handle(c->conn_, c->tls_);
  // Registered last, so that a packet looked up by this ID meets a connection with its TLS session
  // in place.
  c->hooks_.AddCID(scid, c);
  return c;
}

// ---- driving ----

void ConnImpl::Receive(std::span<const uint8_t> pkt, const net::AddrPort&) {
  std::lock_guard l(Mutex());
  if (err_) return;
  ngtcp2_pkt_info pi{};
  // The callbacks run inside this call, so stream data, acknowledgements and handshake progress
  // are already recorded when it returns.
  int rv = ngtcp2_conn_read_pkt(conn_, &path_, &pi, pkt.data(), pkt.size(), nowTs());
  if (rv == 0) {
    writePackets();
  } else if (rv == NGTCP2_ERR_DRAINING) {
    finish(peerCloseError());
  } else if (rv == NGTCP2_ERR_DROP_CONN) {
    finish(Wrap(ErrHandshakeFailed, "connection dropped"));
  } else if (rv == NGTCP2_ERR_DISCARD_PKT || rv == NGTCP2_ERR_RETRY) {
    // Not ours to act on: a stray or undecryptable packet.
  } else {
    ngtcp2_connection_close_error ccerr;
    // A TLS failure is sent as a crypto error, 0x100 plus the alert: alert 40, a handshake
    // failure, goes out as 0x128. Other failures take the transport code ngtcp2 infers from its
    // error.
    if (rv == NGTCP2_ERR_CRYPTO) {
      ngtcp2_connection_close_error_set_transport_error_tls_alert(&ccerr, ngtcp2_conn_get_tls_alert(conn_), nullptr, 0);
      const int alert = ngtcp2_conn_get_tls_alert(conn_);
      const char* name = gnutls_alert_get_name(static_cast<gnutls_alert_description_t>(alert));
      closeWith(ccerr, Wrap(ErrHandshakeFailed, Sprintf("tls alert %s", name ? name : "unknown")));
    } else {
      ngtcp2_connection_close_error_set_transport_error_liberr(&ccerr, rv, nullptr, 0);
      closeWith(ccerr,
                Wrap(TransportCloseError(ngtcp2_err_infer_quic_transport_error_code(rv), false), ngtcp2_strerror(rv)));
    }
  }
  changed_.WakeAll();
}

// Feeds the socket's packets to Receive. keep holds the connection for as long as the loop runs,
// so the task may outlive the other owners.
Task<void> ConnImpl::ReadLoop([[maybe_unused]] ConnImplPtr keep) {
  // Large enough for the biggest possible UDP datagram, so nothing is cut off.
  std::vector<uint8_t> buf(65536);
  auto pc = sender_->Socket();
  for (;;) {
    auto r = co_await pc->ReadFrom(buf);
    if (!r) {
      std::lock_guard l(Mutex());
      // A read error ends the loop if the connection is already over or the socket was closed; the
      // second case also ends the connection, as nothing more can arrive.
      if (err_ || r.error() == errors::ErrClosed) {
        if (!err_) finish(Wrap(r.error(), "quic socket"));
        changed_.WakeAll();
        co_return;
      }
      continue;  // an ICMP error on an unconnected socket; QUIC's timers decide
    }
    if (keepSocket_ && Err()) co_return;  // the socket is the caller's: leave it open
    // Only the peer's packets are ours.
    if (r->second.port != remote_.port || net::Unmap(r->second.addr) != net::Unmap(remote_.addr)) continue;
    Receive(std::span<const uint8_t>(buf.data(), r->first), r->second);
  }
}

// Sleeps until ngtcp2's next deadline and handles it. Park gives the mutex up while waiting, so
// packets are processed meanwhile and may move the deadline; that is why it is read afresh on each
// turn.
Task<void> ConnImpl::TimerLoop([[maybe_unused]] ConnImplPtr keep) {
  std::unique_lock lk(Mutex());
  while (!err_) {
    const ngtcp2_tstamp expiry = ngtcp2_conn_get_expiry(conn_);
    std::optional<task::TimePoint> at;
    // UINT64_MAX is ngtcp2's way of saying that no timer is set; the wait then has no deadline and
    // ends when changed_ is woken.
    if (expiry != UINT64_MAX) at = task::TimePoint(std::chrono::nanoseconds(expiry));
    if (expiry > nowTs()) {
      auto woke = co_await Park(lk, at, nullptr);
      if (!woke && !(woke.error() == errors::ErrTimeout)) break;
      continue;  // something changed, or the expiry came: look again
    }
    const int rv = ngtcp2_conn_handle_expiry(conn_, nowTs());
    if (rv == NGTCP2_ERR_IDLE_CLOSE) {
      // Silence before the handshake is done means the peer was not reached, so it is reported as
      // a handshake timeout. An idle close sends no packet.
      finish(handshakeDone_ ? ErrIdleTimeout : ErrHandshakeTimeout);
    } else if (rv == NGTCP2_ERR_HANDSHAKE_TIMEOUT) {
      finish(ErrHandshakeTimeout);
    } else if (rv != 0) {
      ngtcp2_connection_close_error ccerr;
      ngtcp2_connection_close_error_set_transport_error_liberr(&ccerr, rv, nullptr, 0);
      closeWith(ccerr,
                Wrap(TransportCloseError(ngtcp2_err_infer_quic_transport_error_code(rv), false), ngtcp2_strerror(rv)));
    } else {
      // Handling the expiry just marks what is due, such as a probe or a delayed acknowledgement;
      // the packets come from this write.
      writePackets();
    }
    changed_.WakeAll();
  }
}

// Waits for the next wake of changed_, the deadline or the end of ctx. The lock must be held on
// entry and is held again on return, whatever the result. A result of true says that something
// changed, not that the caller's condition holds, so callers loop.
Task<Result<bool>> ConnImpl::Park(std::unique_lock<std::mutex>& lk, std::optional<task::TimePoint> deadline,
                                  const Context* ctx) {
  if (ctx) {
    if (auto e = ctx->Err()) co_return Fail(*e);
    // Whichever deadline comes first applies, the caller's or the context's.
    if (auto d = ctx->Deadline(); d && (!deadline || *d < *deadline)) deadline = *d;
  }
  boost::system::error_code ec;
  if (ctx) {
    auto ex = co_await asio::this_coro::executor;
    task::CancelSlot cancel(*ctx, ex);
    auto token = asio::bind_cancellation_slot(cancel.Slot(), asio::as_tuple(asio::use_awaitable));
    std::tie(ec) = co_await changed_.Wait(lk, deadline, token);
  } else {
    auto token = asio::as_tuple(asio::use_awaitable);
    std::tie(ec) = co_await changed_.Wait(lk, deadline, token);
  }
  // The wait comes back with the lock released; callers read shared state straight after Park, so
  // it is taken again before any return.
  lk.lock();
  if (ctx) {
    // Checked before ec, because a cancelled context surfaces there as a plain aborted wait; the
    // caller gets the context's own error.
    if (auto e = ctx->Err()) co_return Fail(*e);
  }
  if (ec == asio::error::operation_aborted) co_return Fail(errors::ErrCanceled);
  if (ec == asio::error::timed_out) co_return Fail(errors::ErrTimeout);
  co_return true;
}

// Waits until the connection may be used. With early set, a client that attempted 0-RTT returns as
// soon as the early keys exist, before the server has answered. Giving up the wait closes the
// connection.
Task<Status> ConnImpl::WaitHandshake(Context ctx, bool early) {
  // Owned by the coroutine frame, so the connection survives suspension even if the caller lets go
  // of it.
  auto keep = shared_from_this();
  std::unique_lock lk(Mutex());
  for (;;) {
    if (err_) co_return Fail(*err_);
    if (handshakeDone_) co_return Status{};
    if (early && earlyAttempted_ && ngtcp2_conn_get_early_crypto_ctx(conn_)) co_return Status{};
    auto woke = co_await Park(lk, std::nullopt, &ctx);
    if (!woke) {
      if (!err_) {
        ngtcp2_connection_close_error ccerr;
        ngtcp2_connection_close_error_set_application_error(&ccerr, 0, nullptr, 0);
        // A timeout becomes the handshake's own error, while a cancellation keeps its cause.
        // closeWith sets err_ in either case, so reading it below is valid.
        closeWith(ccerr, IsTimeout(woke.error()) ? ErrHandshakeTimeout : woke.error());
        changed_.WakeAll();
      }
      co_return Fail(*err_);
    }
  }
}

// Turns pending datagrams, stream data and control frames into packets until ngtcp2 has nothing
// more or may not send. With the MORE flags several pieces share one packet: NGTCP2_ERR_WRITE_MORE
// means buf holds an unfinished packet, and the next turn must go on with the same buffer.
void ConnImpl::writePackets() {
  if (err_ || !conn_) return;
  std::array<uint8_t, kMaxPacket> buf;
  ngtcp2_path_storage ps;
  ngtcp2_path_storage_zero(&ps);
  std::vector<int64_t> blocked;
  const ngtcp2_tstamp ts = nowTs();
  // Bounds the turns, not the packets, since one packet can take several turns; a single call
  // cannot hold the mutex without end.
  for (int guard = 0; guard < 4096; ++guard) {
    ngtcp2_pkt_info pi{};
    ngtcp2_ssize n;
    if (!dgramsOut_.empty()) {
      int accepted = 0;
      ngtcp2_vec v{dgramsOut_.front().data(), dgramsOut_.front().size()};
      n = ngtcp2_conn_writev_datagram(conn_, &ps.path, &pi, buf.data(), buf.size(), &accepted,
                                      NGTCP2_WRITE_DATAGRAM_FLAG_MORE, 0, &v, 1, ts);
      // Removed once it is in a packet or can never be sent. Otherwise it stays at the front for a
      // later call, for instance when the congestion window is full.
      if (accepted || n == NGTCP2_ERR_INVALID_ARGUMENT || n == NGTCP2_ERR_INVALID_STATE) dgramsOut_.pop_front();
      if (n == NGTCP2_ERR_WRITE_MORE) continue;
      if (n == NGTCP2_ERR_INVALID_ARGUMENT || n == NGTCP2_ERR_INVALID_STATE) continue;
    } else {
      // The first stream with something to send that is not blocked this round.
      StreamState* s = nullptr;
      for (auto& [id, st] : streams_) {
        if (std::find(blocked.begin(), blocked.end(), id) != blocked.end()) continue;
        if (st->HasToSend()) {
          s = st.get();
          break;
        }
      }
      std::array<ngtcp2_vec, 8> vecs;
      size_t nv = 0;
      uint32_t flags = NGTCP2_WRITE_STREAM_FLAG_MORE;
      // With no stream to serve, id -1 still lets ngtcp2 write acknowledgements and handshake
      // data, and completes a packet that earlier turns began.
      int64_t id = -1;
      if (s) {
        id = s->id;
        nv = s->Unsent(vecs);
        // The end of the stream may go along just when this batch covers all the unsent bytes. If
        // vecs holds 8 KB of 10 KB, the FIN waits for a later turn.
        if (s->finQueued && !s->finSent && s->UnsentBytes() == s->VecBytes(vecs, nv))
          flags |= NGTCP2_WRITE_STREAM_FLAG_FIN;
      }
      ngtcp2_ssize taken = -1;
      n = ngtcp2_conn_writev_stream(conn_, &ps.path, &pi, buf.data(), buf.size(), &taken, flags, id, vecs.data(), nv,
                                    ts);
      // Recorded before n is examined, because data can be taken while n is NGTCP2_ERR_WRITE_MORE.
      // A value of -1 means no stream frame was written, whereas 0 can be a FIN without data.
      if (s && taken >= 0) s->Sent(static_cast<uint64_t>(taken), (flags & NGTCP2_WRITE_STREAM_FLAG_FIN) != 0);
      if (n == NGTCP2_ERR_WRITE_MORE) continue;
      if (n == NGTCP2_ERR_STREAM_DATA_BLOCKED || n == NGTCP2_ERR_STREAM_SHUT_WR || n == NGTCP2_ERR_STREAM_NOT_FOUND) {
        // Without this note the search would pick the same stream on the next turn and the others
        // would get no chance.
        blocked.push_back(id);
        continue;
      }
    }
    if (n < 0) {
      ngtcp2_connection_close_error ccerr;
      ngtcp2_connection_close_error_set_transport_error_liberr(&ccerr, static_cast<int>(n), nullptr, 0);
      closeWith(ccerr, Wrap(TransportCloseError(ngtcp2_err_infer_quic_transport_error_code(static_cast<int>(n)), false),
                            ngtcp2_strerror(static_cast<int>(n))));
      return;
    }
    // Either nothing is left to send or congestion control and pacing forbid it; a later packet or
    // timer brings us back.
    if (n == 0) break;
    sender_->Push(buf.data(), static_cast<size_t>(n), wire_);
  }
  // Tells ngtcp2's pacing when this burst left; it is called once per burst, with the timestamp
  // used for its packets.
  ngtcp2_conn_update_pkt_tx_time(conn_, ts);
}

void ConnImpl::Flush() {
  writePackets();
  changed_.WakeAll();
}

// Ends the connection once; later calls change nothing, so the first error is the one reported. It
// runs with the mutex held, so the Ended hook must not lock this connection.
void ConnImpl::finish(Error err) {
  if (err_) return;
  err_ = std::move(err);
  for (auto& [id, s] : streams_) s->Fail(*err_);
  // A stream can be closed and gone from streams_ while it still waits to be accepted, so the
  // queues are walked too. A stream found in both gets Fail twice.
  for (auto& s : acceptBidi_) s->Fail(*err_);
  for (auto& s : acceptUni_) s->Fail(*err_);
  changed_.WakeAll();
  if (server_) {
    if (hooks_.Ended) hooks_.Ended(shared_from_this());
  } else if (!keepSocket_) {
    sender_->CloseWhenDrained();
  }
}

// Sends a CONNECTION_CLOSE and then finishes. The order matters: finish may call CloseWhenDrained,
// after which Sender drops new packets. If no close packet can be written, the connection ends all
// the same.
void ConnImpl::closeWith(const ngtcp2_connection_close_error& ccerr, Error err) {
  if (err_) return;
  if (!ngtcp2_conn_is_in_closing_period(conn_) && !ngtcp2_conn_is_in_draining_period(conn_)) {
    std::array<uint8_t, kMaxPacket> buf;
    ngtcp2_path_storage ps;
    ngtcp2_path_storage_zero(&ps);
    ngtcp2_pkt_info pi{};
    auto n = ngtcp2_conn_write_connection_close(conn_, &ps.path, &pi, buf.data(), buf.size(), &ccerr, nowTs());
    if (n > 0) sender_->Push(buf.data(), static_cast<size_t>(n), wire_);
  }
  finish(std::move(err));
}

Error ConnImpl::peerCloseError() {
  // Tested first, because a stateless reset carries no close frame to read a code from. The flag
  // was set by the callback during the same read.
  if (statelessReset_) return ErrStatelessReset;
  ngtcp2_connection_close_error cc;
  ngtcp2_conn_get_connection_close_error(conn_, &cc);
  const auto* ccerr = &cc;
  Error e = ccerr->type == NGTCP2_CONNECTION_CLOSE_ERROR_CODE_TYPE_APPLICATION
                ? ApplicationCloseError(ccerr->error_code, true)
                : TransportCloseError(ccerr->error_code, true);
  // A server refusing the handshake answers with a crypto error (0x100 plus the TLS alert).
  if (!handshakeDone_ && ccerr->type == NGTCP2_CONNECTION_CLOSE_ERROR_CODE_TYPE_TRANSPORT) {
    e = errors::WrapAs(e, ErrHandshakeFailed);
  }
  return e;
}

// Closes with an application code; on a connection that has ended it does nothing and reports
// success. Of the reason at most 256 bytes are sent. ccerr points at the caller's text, which is
// needed just until closeWith has written the packet.
Status ConnImpl::CloseWithError(uint64_t code, std::string_view reason) {
  std::lock_guard l(Mutex());
  if (err_) return {};
  ngtcp2_connection_close_error ccerr;
  // The reason is ours and short; it goes on the wire as given.
  ngtcp2_connection_close_error_set_application_error(&ccerr, code, reinterpret_cast<const uint8_t*>(reason.data()),
                                                      std::min<size_t>(reason.size(), 256));
  closeWith(ccerr, ApplicationCloseError(code, false));
  return {};
}

std::optional<Error> ConnImpl::Err() const {
  std::lock_guard l(Mutex());
  return err_;
}

// Succeeds when the connection ends for whatever reason; Err() tells which. A failure here means
// that the wait itself was broken off.
Task<Status> ConnImpl::Done() {
  auto keep = shared_from_this();
  std::unique_lock lk(Mutex());
  while (!err_) {
    auto woke = co_await Park(lk, std::nullopt, nullptr);
    if (!woke) co_return Fail(woke.error());
  }
  co_return Status{};
}

ConnectionState ConnImpl::State() const {
  std::lock_guard l(Mutex());
  ConnectionState s;
  s.NegotiatedProtocol = alpn_;
  s.HandshakeComplete = handshakeDone_;
  // Whether early data was accepted is settled by the handshake, so this stays false until that is
  // done, even if 0-RTT data has been sent.
  s.Used0RTT = earlyAttempted_ && !earlyRejected_ && handshakeDone_;
  s.Resumed = tls_ && gnutls_session_is_resumed(tls_) != 0;
  return s;
}

// ---- datagrams ----

Status ConnImpl::SendDatagram(std::span<const uint8_t> data) {
  std::lock_guard l(Mutex());
  if (err_) return Fail(*err_);
  if (!datagrams_) return Fail("quic: datagrams are not enabled");
  const auto* rp = ngtcp2_conn_get_remote_transport_params(conn_);
  if (!rp || rp->max_datagram_frame_size == 0) return Fail("quic: the peer does not accept datagrams");
  // Leaves room for packet and frame overhead. With a peer that accepts 65535 the limit is 1452 -
  // 64 - 16 = 1372 bytes.
  const uint64_t most = std::min<uint64_t>(rp->max_datagram_frame_size, kMaxPacket - 64) - 16;
  if (data.size() > most) return Fail(DatagramTooLargeError(most));
  // When 128 datagrams are waiting the oldest makes way for the new one. Success therefore means
  // queued, not delivered.
  if (dgramsOut_.size() >= kDatagramQueue) dgramsOut_.pop_front();
  dgramsOut_.emplace_back(data.begin(), data.end());
  writePackets();
  return {};
}

Task<Result<std::vector<uint8_t>>> ConnImpl::ReceiveDatagram(Context ctx) {
  auto keep = shared_from_this();
  std::unique_lock lk(Mutex());
  for (;;) {
    // Looked at before err_, so datagrams that arrived before the connection ended can still be
    // read.
    if (!dgramsIn_.empty()) {
      auto d = std::move(dgramsIn_.front());
      dgramsIn_.pop_front();
      co_return d;
    }
    if (err_) co_return Fail(*err_);
    auto woke = co_await Park(lk, std::nullopt, &ctx);
    if (!woke) co_return Fail(woke.error());
  }
}

int ConnImpl::onDatagram(const uint8_t* data, size_t n) {
  if (!datagrams_) return 0;
  // A slow receiver loses the oldest: the 129th datagram pushes out the first.
  if (dgramsIn_.size() >= kDatagramQueue) dgramsIn_.pop_front();
  dgramsIn_.emplace_back(data, data + n);
  changed_.WakeAll();
  return 0;
}

// ---- streams ----

std::shared_ptr<StreamState> ConnImpl::stream(int64_t id) {
  auto it = streams_.find(id);
  return it == streams_.end() ? nullptr : it->second;
}

StreamPtr ConnImpl::makeStream(const std::shared_ptr<StreamState>& s) { return NewStream(shared_from_this(), s); }

// The mutex must be held. The stream limit has an error of its own because open() waits on that
// one and returns the others.
Result<StreamPtr> ConnImpl::openLocked(bool bidi) {
  if (err_) return Fail(*err_);
  int64_t id = -1;
  int rv = bidi ? ngtcp2_conn_open_bidi_stream(conn_, &id, nullptr) : ngtcp2_conn_open_uni_stream(conn_, &id, nullptr);
  if (rv == NGTCP2_ERR_STREAM_ID_BLOCKED) return Fail(ErrStreamLimit);
  if (rv != 0) return Fail(Sprintf("quic: open stream: %s", ngtcp2_strerror(rv)));
  auto s = std::make_shared<StreamState>(id, bidi, true);
  streams_[id] = s;
  return makeStream(s);
}

Result<StreamPtr> ConnImpl::TryOpen(bool bidi) {
  std::lock_guard l(Mutex());
  return openLocked(bidi);
}

// Tries again after each wake until the peer allows another stream. TryOpen makes the same attempt
// once and reports the limit to its caller.
Task<Result<StreamPtr>> ConnImpl::open(Context ctx, bool bidi) {
  auto keep = shared_from_this();
  std::unique_lock lk(Mutex());
  for (;;) {
    auto s = openLocked(bidi);
    if (s || !(s.error() == ErrStreamLimit)) co_return s;
    auto woke = co_await Park(lk, std::nullopt, &ctx);
    if (!woke) co_return Fail(woke.error());
  }
}

Task<Result<StreamPtr>> ConnImpl::accept(Context ctx, bool bidi) {
  auto keep = shared_from_this();
  std::unique_lock lk(Mutex());
  auto& q = bidi ? acceptBidi_ : acceptUni_;
  for (;;) {
    // Streams the peer opened before the connection ended are still handed out; the error follows
    // when the queue is empty.
    if (!q.empty()) {
      auto s = std::move(q.front());
      q.pop_front();
      co_return makeStream(s);
    }
    if (err_) co_return Fail(*err_);
    auto woke = co_await Park(lk, std::nullopt, &ctx);
    if (!woke) co_return Fail(woke.error());
  }
}

// Gives the peer new credit for bytes the reader has taken, so a slow reader holds the peer back.
// Reading 4096 bytes raises the stream's and the connection's limit by 4096 each; without the
// second, all streams would stall once the connection window was used up. The mutex must be held.
void ConnImpl::Consumed(int64_t id, size_t n) {
  if (err_ || n == 0) return;
  ngtcp2_conn_extend_max_stream_offset(conn_, id, n);
  ngtcp2_conn_extend_max_offset(conn_, n);
  writePackets();
}

// Asks the peer to stop sending on this stream with STOP_SENDING; the write that follows puts the
// frame on the wire.
void ConnImpl::ShutdownRead(int64_t id, uint64_t code) {
  if (err_) return;
  ngtcp2_conn_shutdown_stream_read(conn_, id, code);
  writePackets();
}

// Abandons our sending side with RESET_STREAM, in contrast to a FIN, which ends it in order.
void ConnImpl::ShutdownWrite(int64_t id, uint64_t code) {
  if (err_) return;
  ngtcp2_conn_shutdown_stream_write(conn_, id, code);
  writePackets();
}

int ConnImpl::onStreamOpen(int64_t id) {
  // Streams the peer opens; ours are registered by open().
  if (ngtcp2_conn_is_local_stream(conn_, id)) return 0;
  const bool bidi = ngtcp2_is_bidi_stream(id);
  auto s = std::make_shared<StreamState>(id, bidi, false);
  // Registered as well as queued, since data for the stream can arrive long before anyone accepts
  // it.
  streams_[id] = s;
  (bidi ? acceptBidi_ : acceptUni_).push_back(s);
  changed_.WakeAll();
  return 0;
}

// The window is not extended here; that waits for Consumed. Data for a stream no longer in the map
// is ignored.
int ConnImpl::onStreamData(uint32_t flags, int64_t id, const uint8_t* data, size_t n) {
  auto s = stream(id);
  if (!s) return 0;
  s->Received(data, n, (flags & NGTCP2_STREAM_DATA_FLAG_FIN) != 0);
  changed_.WakeAll();
  return 0;
}

int ConnImpl::onAcked(int64_t id, uint64_t offset, uint64_t n) {
  // ngtcp2 reports acknowledged ranges in order and without gaps, so their end is enough: offset
  // 1000 with 500 bytes means everything before 1500 has arrived.
  if (auto s = stream(id)) s->Acked(offset + n);
  changed_.WakeAll();
  return 0;
}

int ConnImpl::onStreamClose(uint32_t flags, int64_t id, uint64_t code) {
  auto s = stream(id);
  if (!s) return 0;
  const bool coded = (flags & NGTCP2_STREAM_CLOSE_FLAG_APP_ERROR_CODE_SET) != 0;
  // The code counts just when ngtcp2 flags it as set; otherwise the stream closed without an error
  // code and gets nullopt instead of a misleading number.
  s->Closed(coded ? std::optional<uint64_t>(code) : std::nullopt);
  // Holders of the StreamState keep it through their shared_ptr; later callbacks for this id find
  // nothing and do nothing.
  streams_.erase(id);
  if (!ngtcp2_conn_is_local_stream(conn_, id)) {
    // The peer may open another in its place.
    if (ngtcp2_is_bidi_stream(id)) {
      ngtcp2_conn_extend_max_streams_bidi(conn_, 1);
    } else {
      ngtcp2_conn_extend_max_streams_uni(conn_, 1);
    }
  }
  changed_.WakeAll();
  return 0;
}

int ConnImpl::onStreamReset(int64_t id, uint64_t code) {
  // The stream stays in the map; onStreamClose removes it once both directions are finished.
  if (auto s = stream(id)) s->ResetByPeer(code);
  changed_.WakeAll();
  return 0;
}

int ConnImpl::onStopSending(int64_t id, uint64_t code) {
  if (auto s = stream(id)) s->StoppedByPeer(code);
  changed_.WakeAll();
  return 0;
}

// ---- handshake, tickets, tokens ----

int ConnImpl::onHandshakeCompleted() {
  handshakeDone_ = true;
  gnutls_datum_t proto{};
  // If no protocol was agreed on, alpn_ stays empty.
  if (gnutls_alpn_get_selected_protocol(tls_, &proto) == 0) {
    alpn_.assign(reinterpret_cast<const char*>(proto.data), proto.size);
  }
  if (!server_ && earlyAttempted_ && (gnutls_session_get_flags(tls_) & GNUTLS_SFLAGS_EARLY_DATA) == 0 &&
      !ngtcp2_conn_get_early_data_rejected(conn_)) {
    // The server took the ticket but not the early data: what went in 0-RTT is gone.
    if (ngtcp2_conn_early_data_rejected(conn_) != 0) return NGTCP2_ERR_CALLBACK_FAILURE;
  }
  changed_.WakeAll();
  return 0;
}

// The connection itself goes on, since err_ is not set: streams opened early fail with
// Err0RTTRejected, and their users can open new ones and send again.
int ConnImpl::onEarlyDataRejected() {
  earlyRejected_ = true;
  // ngtcp2 forgets every stream; their users learn it from the error.
  for (auto& [id, s] : streams_) s->Fail(Err0RTTRejected);
  streams_.clear();
  changed_.WakeAll();
  return 0;
}

// Stores a ticket for a later resumption. It is called from inside the handshake code while a
// packet is read, so the mutex is already held. Failures return 0, because a lost ticket must not
// break a working connection.
int ConnImpl::onTicket() {
  if (!sessions_) return 0;
  gnutls_datum_t d{};
  if (gnutls_session_get_data2(tls_, &d) != 0) return 0;
  Session s;
  s.Ticket.assign(d.data, d.data + d.size);
  // gnutls_session_get_data2 allocates the data for the caller, so it is freed once copied.
  gnutls_free(d.data);
  if (const auto* tp = ngtcp2_conn_get_remote_transport_params(conn_)) {
    std::array<uint8_t, 256> enc;
    auto n =
        ngtcp2_encode_transport_params(enc.data(), enc.size(), NGTCP2_TRANSPORT_PARAMS_TYPE_ENCRYPTED_EXTENSIONS, tp);
    // If the encoding fails the ticket is stored without parameters. NewClient can then still
    // resume with it, but does not attempt 0-RTT.
    if (n > 0) s.TransportParams.assign(enc.data(), enc.data() + n);
  }
  sessions_->Put(storeKey_, std::move(s));
  return 0;
}

int ConnImpl::onNewToken(const ngtcp2_vec* token) {
  // The token's bytes belong to ngtcp2 and are copied for the store, where NewClient looks for
  // them on the next connection to this server.
  if (tokens_) tokens_->Put(storeKey_, std::vector<uint8_t>(token->base, token->base + token->len));
  return 0;
}

int ConnImpl::onStatelessReset() {
  // Only noted here; peerCloseError turns it into the error when Receive sees the connection
  // draining.
  statelessReset_ = true;
  return 0;
}

// Supplies a further connection ID when ngtcp2 asks for one. A server must register it, or packets
// sent to it would not find this connection. A client needs no such table, as its ReadLoop picks
// packets by the peer's address, and its reset token is plain random bytes.
int ConnImpl::onNewCID(ngtcp2_cid* cid, uint8_t* token, size_t cidlen) {
  cid->datalen = cidlen;
  randomBytes(cid->data, cidlen);
  if (server_) {
    if (ngtcp2_crypto_generate_stateless_reset_token(token, hooks_.ResetSecret.data(), hooks_.ResetSecret.size(),
                                                     cid) != 0) {
      return NGTCP2_ERR_CALLBACK_FAILURE;
    }
    hooks_.AddCID(*cid, shared_from_this());
  } else {
    randomBytes(token, NGTCP2_STATELESS_RESET_TOKENLEN);
  }
  return 0;
}

int ConnImpl::onRemoveCID(const ngtcp2_cid* cid) {
  // Called when an ID is retired, so that the owner of the hooks can drop the entry AddCID made.
  if (server_ && hooks_.RemoveCID) hooks_.RemoveCID(*cid);
  return 0;
}

}  // namespace core::transport::quic::engine
