// The connection engine behind the layer's interface: one ngtcp2 connection with its GnuTLS
// session, driven by the packets handed to it and by its own timer. Internal to this folder.
//
// Every piece of state of a connection (the ngtcp2 connection, the TLS session, the streams,
// the datagram queues) sits under the one mutex of its wait list, and every change wakes the
// parked operations, which look again: a connection carries few operations at a time.
#pragma once

#include <ctime>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include <gnutls/gnutls.h>
#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>

#include "core/common/task/waitlist.hpp"
#include "core/transport/quic/conn.hpp"
#include "core/transport/quic/stream.hpp"

namespace core::transport::quic::engine {

namespace task = common::task;

// Sends the packets of one socket in order, one at a time (a packet connection takes one write
// at a time). Shared by every connection of a listener.
class Sender : public std::enable_shared_from_this<Sender> {
 public:
  explicit Sender(net::PacketConnPtr pc) : pc_(std::move(pc)) {}
  // Queues one packet; a full queue drops it, as the network would.
  void Push(const uint8_t* data, size_t n, const net::AddrPort& to);
  // Closes the socket once the queued packets are out.
  void CloseWhenDrained();
  const net::PacketConnPtr& Socket() const { return pc_; }

 private:
  Task<void> drain(std::shared_ptr<Sender> keep);
  std::mutex mu_;
  std::deque<std::pair<std::vector<uint8_t>, net::AddrPort>> queue_;
  bool running_ = false;
  bool closeAfter_ = false;
  net::PacketConnPtr pc_;
};

// The TLS credentials of one side, shared by its sessions.
struct Credentials {
  gnutls_certificate_credentials_t cred = nullptr;
  gnutls_datum_t ticketKey{};  // servers: the session-ticket key
  // Servers: early data is accepted once per ClientHello; a replayed one gets a full handshake.
  gnutls_anti_replay_t antiReplay = nullptr;
  std::mutex seenMu;
  std::map<std::string, time_t> seen;  // ClientHello key -> its expiry
  ~Credentials();
};
Result<std::shared_ptr<Credentials>> ClientCredentials(const Config& cfg);
Result<std::shared_ptr<Credentials>> ServerCredentials(const ServerConfig& cfg);

class ConnImpl;
using ConnImplPtr = std::shared_ptr<ConnImpl>;

// Ends of a server connection, told to its listener: the connection ids it answers to.
struct ServerHooks {
  std::function<void(const ngtcp2_cid&, const ConnImplPtr&)> AddCID;
  std::function<void(const ngtcp2_cid&)> RemoveCID;
  std::function<void(const ConnImplPtr&)> Ended;
  // The stateless-reset secret of the listener.
  std::vector<uint8_t> ResetSecret;
};

class ConnImpl final : public Connection, public StreamHost, public std::enable_shared_from_this<ConnImpl> {
 public:
  ~ConnImpl() override;

  // A client connection to remote over sender's socket; starts its handshake.
  static Result<ConnImplPtr> NewClient(std::shared_ptr<Sender> sender, net::AddrPort remote, const Config& cfg);
  // A server connection for the client's first packet (hd from ngtcp2_accept).
  static Result<ConnImplPtr> NewServer(std::shared_ptr<Sender> sender, net::AddrPort remote, const ngtcp2_pkt_hd& hd,
                                       const ServerConfig& cfg, std::shared_ptr<Credentials> cred, ServerHooks hooks);

  // Feeds one received packet.
  void Receive(std::span<const uint8_t> pkt, const net::AddrPort& from);
  // The client's own receive loop and the timer loop of either side, run detached: keep is the
  // connection itself, held by the task from the moment it is made (a detached task starts
  // later, when the caller may already have let the connection go).
  Task<void> ReadLoop(ConnImplPtr keep);
  Task<void> TimerLoop(ConnImplPtr keep);
  // Waits until the handshake completes (or 0-RTT may start), the connection ends or ctx ends.
  Task<Status> WaitHandshake(Context ctx, bool early);

  // Connection
  Task<Result<StreamPtr>> OpenStream(Context ctx) override { return open(std::move(ctx), true); }
  Task<Result<StreamPtr>> OpenUniStream(Context ctx) override { return open(std::move(ctx), false); }
  Task<Result<StreamPtr>> AcceptStream(Context ctx) override { return accept(std::move(ctx), true); }
  Task<Result<StreamPtr>> AcceptUniStream(Context ctx) override { return accept(std::move(ctx), false); }
  Result<StreamPtr> TryOpenStream() override { return TryOpen(true); }
  Result<StreamPtr> TryOpenUniStream() override { return TryOpen(false); }
  // ngtcp2 has only its own controllers.
  Status SetCongestionController(CongestionControllerPtr) override { return Fail(ErrNotImplemented); }
  Status SendDatagram(std::span<const uint8_t> data) override;
  Task<Result<std::vector<uint8_t>>> ReceiveDatagram(Context ctx) override;
  Status CloseWithError(uint64_t code, std::string_view reason) override;
  std::optional<Error> Err() const override;
  Task<Status> Done() override;
  ConnectionState State() const override;
  net::AddrPort RemoteAddr() const override { return remote_; }
  net::Addr LocalAddr() const override { return sender_->Socket()->LocalAddr(); }

  // StreamHost
  std::mutex& Mutex() const override { return changed_.Mutex(); }
  task::WaitList& Changed() override { return changed_; }
  std::optional<Error> ErrLocked() const { return err_; }
  void Consumed(int64_t id, size_t n) override;
  void Flush() override;
  void ShutdownRead(int64_t id, uint64_t code) override;
  void ShutdownWrite(int64_t id, uint64_t code) override;
  Task<Result<bool>> Park(std::unique_lock<std::mutex>& lk, std::optional<task::TimePoint> deadline,
                          const Context* ctx) override;

  // ngtcp2 and GnuTLS callbacks (lock held: they run inside the calls above).
  int onStreamData(uint32_t flags, int64_t id, const uint8_t* data, size_t n);
  int onAcked(int64_t id, uint64_t offset, uint64_t n);
  int onStreamOpen(int64_t id);
  int onStreamClose(uint32_t flags, int64_t id, uint64_t code);
  int onStreamReset(int64_t id, uint64_t code);
  int onStopSending(int64_t id, uint64_t code);
  int onHandshakeCompleted();
  int onDatagram(const uint8_t* data, size_t n);
  int onNewToken(const ngtcp2_vec* token);
  int onStatelessReset();
  int onEarlyDataRejected();
  int onNewCID(ngtcp2_cid* cid, uint8_t* token, size_t cidlen);
  int onRemoveCID(const ngtcp2_cid* cid);
  int onTicket();
  ngtcp2_conn* Raw() { return conn_; }

 private:
  ConnImpl(bool server, std::shared_ptr<Sender> sender, net::AddrPort remote);
  Result<void> initTLS(const std::vector<std::string>& alpn, const std::string& serverName, bool verify, bool early);
  Task<Result<StreamPtr>> open(Context ctx, bool bidi);
  Result<StreamPtr> openLocked(bool bidi);
  Result<StreamPtr> TryOpen(bool bidi);
  Task<Result<StreamPtr>> accept(Context ctx, bool bidi);
  void writePackets();
  // Ends the connection with err (lock held); sends nothing more.
  void finish(Error err);
  // Sends CONNECTION_CLOSE for ccerr, then finishes with err.
  void closeWith(const ngtcp2_connection_close_error& ccerr, Error err);
  Error peerCloseError();
  StreamPtr makeStream(const std::shared_ptr<StreamState>& s);
  std::shared_ptr<StreamState> stream(int64_t id);

  mutable task::WaitList changed_;
  const bool server_;
  std::shared_ptr<Sender> sender_;
  net::AddrPort remote_;
  net::AddrPort wire_;  // remote_ as the socket's family writes it
  ngtcp2_sockaddr_union local_{}, peer_{};
  ngtcp2_path path_{};
  ngtcp2_crypto_conn_ref ref_{};
  ngtcp2_conn* conn_ = nullptr;
  gnutls_session_t tls_ = nullptr;
  std::shared_ptr<Credentials> cred_;
  ServerHooks hooks_;

  std::map<int64_t, std::shared_ptr<StreamState>> streams_;
  std::deque<std::shared_ptr<StreamState>> acceptBidi_, acceptUni_;
  std::deque<std::vector<uint8_t>> dgramsIn_, dgramsOut_;
  std::optional<Error> err_;
  bool handshakeDone_ = false;
  bool statelessReset_ = false;
  bool earlyAttempted_ = false;
  bool earlyRejected_ = false;
  bool datagrams_ = false;
  bool keepSocket_ = false;  // the socket is the caller's: never closed here
  std::string alpn_;
  std::string storeKey_;
  std::shared_ptr<TokenStore> tokens_;
  std::shared_ptr<SessionCache> sessions_;
  std::vector<uint8_t> token_;  // the token a client sends; kept while ngtcp2 refers to it
};

}  // namespace core::transport::quic::engine
