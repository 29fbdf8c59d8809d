// Our QUIC version 1 connection: the TLS 1.3 handshake through GnuTLS's QUIC interface, packet
// protection (wire/), the three packet-number spaces with their acknowledgements, loss
// detection and probes, streams with flow control, datagrams, and the congestion controller the
// caller installs (or the transport's own). Internal to the quic folder.
//
// Every piece of state sits under the one mutex of the wait list; the packet reader, the timer
// task and the application's operations take it, change what they must and wake the parked
// operations, which look again. Packets are built under it and queued on the sender; each of
// those callers has the sender write them out once it has let the lock go (SendQueued), so no
// system call to send runs under the lock. The member functions are split by role over conn.cpp (the
// interface and streams), tls.cpp, recv.cpp (packets and frames in), send.cpp (packets out)
// and recovery.cpp (acknowledgements, loss, timers).
#pragma once

#include <gnutls/gnutls.h>

#include <array>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "core/common/task/waitlist.hpp"
#include "core/transport/quic/conn.hpp"
#include "core/transport/quic/endpoint.hpp"
#include "core/transport/quic/own/params.hpp"
#include "core/transport/quic/own/recovery.hpp"
#include "core/transport/quic/stream.hpp"
#include "core/transport/quic/wire/protection.hpp"

namespace core::transport::quic::own {

namespace task = common::task;
using quic::Credentials;
using quic::Sender;
using quic::StreamState;

constexpr size_t kCIDLen = 8;
using CID = std::vector<uint8_t>;

enum Space : int { kInitial = 0, kHandshake = 1, kApp = 2 };

// What a sent packet carried that must be sent again when it is lost (or is done when acked).
struct FrameRef {
  enum Kind : uint8_t {
    Stream,
    Crypto,
    Reset,
    Stop,
    MaxData,
    MaxStreamData,
    MaxStreams,
    HandshakeDone,
    RetireCID,
    NewToken
  };
  Kind kind = Stream;
  bool fin = false;
  int64_t id = 0;  // stream id, stream-kind flag (MaxStreams: 1 bidi), sequence (RetireCID)
  uint64_t offset = 0;
  uint64_t len = 0;
};

constexpr size_t kFramesPerPacket = 6;

struct SentPacket {
  uint64_t pn = 0;
  Time sent{};
  uint32_t size = 0;
  bool ackEliciting = false;
  bool inFlight = false;
  bool done = false;  // acknowledged or declared lost: kept only until the front passes it
  uint8_t nframes = 0;
  std::array<FrameRef, kFramesPerPacket> frames{};
};

struct PNSpace {
  std::optional<wire::PacketKey> tx, rx;
  bool discarded = false;
  uint64_t nextPN = 0;
  int64_t largestAcked = -1;
  FifoVector<SentPacket> sent;  // ascending packet numbers
  AckRanges recv;
  int64_t largestRecv = -1;
  Time largestRecvTime{};
  int elicitingSinceAck = 0;  // ack-eliciting packets received since our last ACK
  bool ackNow = false;
  Time ackAt{};  // the delayed ACK's deadline
  Time lossTime{};
  Time lastElicitingSent{};
  int64_t elicitingInFlight = 0;

  // CRYPTO data out: every byte TLS handed over, from offset 0 (the handshake is small).
  std::vector<uint8_t> cryptoOut;
  uint64_t cryptoSent = 0;                               // next new offset
  SmallQueue<std::pair<uint64_t, uint64_t>> cryptoLost;  // (offset, length) to send again
  // CRYPTO data in, in order, with what came early.
  uint64_t cryptoRecv = 0;
  std::map<uint64_t, std::vector<uint8_t>> cryptoEarly;
  size_t cryptoEarlyBytes = 0;
};

struct StreamRec {
  std::shared_ptr<StreamState> st;
  // Sending.
  uint64_t maxSend = 0;  // the peer's limit
  SmallQueue<std::pair<uint64_t, uint64_t>> lost;
  bool finLost = false;
  std::map<uint64_t, uint64_t> acked;  // offset -> end, beyond the acknowledged prefix
  bool finAcked = false;
  bool resetQueued = false, resetSent = false, resetAcked = false;
  uint64_t resetCode = 0;
  bool stopQueued = false;
  uint64_t stopCode = 0;
  // Receiving.
  uint64_t recvMax = 0;        // our limit as last advertised
  uint64_t recvHighest = 0;    // highest offset seen
  uint64_t recvDelivered = 0;  // in order into st->in
  uint64_t consumed = 0;       // read by the application
  uint64_t streamWindow = 0;   // the receive window as it has grown
  std::map<uint64_t, std::vector<uint8_t>> early;
  size_t earlyBytes = 0;
  std::optional<uint64_t> finalSize;
  bool maxDataQueued = false;
  uint64_t blockedAt = 0;  // the peer's limit we last said we were blocked at (+1; 0: none)
  bool recvDone = false;   // everything up to the final size delivered, or reset
};

class Conn final : public Connection, public StreamHost, public std::enable_shared_from_this<Conn> {
 public:
  struct Options {
    bool server = false;
    std::vector<std::string> alpn;
    std::string serverName;
    bool verify = true;
    std::optional<std::array<uint8_t, 32>> pin;  // the leaf's SHA-256 decides instead
    Duration idleTimeout{};
    Duration keepAlive{};
    Duration handshakeTimeout{};
    bool datagrams = false;
    bool keepSocket = false;
    TransportConfig transport;
    std::shared_ptr<Credentials> cred;
    std::shared_ptr<TokenStore> tokens;
    std::shared_ptr<SessionCache> sessions;
    // Names how the server's certificate is checked; a kept session is resumed only under the
    // same checks, since a resumed handshake shows no certificate to check again.
    std::string sessionScope;
    std::vector<uint8_t> resetSecret;  // servers: the listener's
    bool allow0RTT = false;
  };
  // Ends of a server connection, told to its listener.
  struct Hooks {
    std::function<void(const CID&, const std::shared_ptr<Conn>&)> AddCID;
    std::function<void(const CID&)> RemoveCID;
    std::function<void(const std::shared_ptr<Conn>&)> Ended;
    // A token for the client's later connections, which proves its address (none: no token).
    std::function<std::vector<uint8_t>(const net::AddrPort&)> NewToken;
  };

  ~Conn() override;
  static Result<std::shared_ptr<Conn>> NewClient(std::shared_ptr<Sender> sender, net::AddrPort remote, Options o);
  // A server connection for a client's first Initial (its ids given). After a Retry,
  // originalDCID is the id of the client's very first Initial (clientDCID is then the Retry's).
  // validated: the Initial brought a token of ours that proves the client's address.
  static Result<std::shared_ptr<Conn>> NewServer(std::shared_ptr<Sender> sender, net::AddrPort remote, Options o,
                                                 const CID& clientDCID, const CID& clientSCID, Hooks hooks,
                                                 std::optional<CID> originalDCID = std::nullopt,
                                                 bool validated = false);

  // Feeds one received datagram.
  void Receive(std::span<uint8_t> dgram, const net::AddrPort& from);
  // Feeds a run of datagrams from the peer, each segment bytes long but the last.
  void ReceiveRun(std::span<uint8_t> run, size_t segment);
  Task<void> ReadLoop(std::shared_ptr<Conn> keep);
  Task<void> TimerLoop(std::shared_ptr<Conn> keep);
  // Until the handshake completes, or with early until 0-RTT data may go.
  Task<Status> WaitHandshake(Context ctx, bool early);
  bool HandshakeComplete() const;
  const CID& SourceCID() const;

  // Connection
  Task<Result<StreamPtr>> OpenStream(Context ctx) override { return open(std::move(ctx), true); }
  Task<Result<StreamPtr>> OpenUniStream(Context ctx) override { return open(std::move(ctx), false); }
  Result<StreamPtr> TryOpenStream() override { return tryOpen(true); }
  Result<StreamPtr> TryOpenUniStream() override { return tryOpen(false); }
  Task<Result<StreamPtr>> AcceptStream(Context ctx) override { return accept(std::move(ctx), true); }
  Task<Result<StreamPtr>> AcceptUniStream(Context ctx) override { return accept(std::move(ctx), false); }
  Status SendDatagram(std::span<const uint8_t> data) override;
  Task<Result<std::vector<uint8_t>>> ReceiveDatagram(Context ctx) override;
  Status CloseWithError(uint64_t code, std::string_view reason) override;
  std::optional<Error> Err() const override;
  Task<Status> Done() override;
  ConnectionState State() const override;
  net::AddrPort RemoteAddr() const override { return remote_; }
  net::Addr LocalAddr() const override { return sender_->Socket()->LocalAddr(); }
  Status SetCongestionController(CongestionControllerPtr cc) override;

  // StreamHost
  std::mutex& Mutex() const override { return changed_.Mutex(); }
  task::WaitList& Changed() override { return changed_; }
  void Consumed(int64_t id, size_t n) override;
  void Flush() override;
  uint64_t SendBufferLimit() override;
  void ShutdownRead(int64_t id, uint64_t code) override;
  void ShutdownWrite(int64_t id, uint64_t code) override;
  void SendQueued() override { sender_->SendQueued(); }
  Task<Result<bool>> Park(std::unique_lock<std::mutex>& lk, std::optional<task::TimePoint> deadline,
                          const Context* ctx) override;

  // TLS callbacks (lock held: they run inside the calls above).
  int onSecret(gnutls_record_encryption_level_t level, const void* rd, const void* wr, size_t n);
  int onHandshakeData(gnutls_record_encryption_level_t level, const void* data, size_t n);
  int onAlert(gnutls_alert_description_t desc);
  int onPeerParams(const unsigned char* data, size_t n);
  int writeLocalParams(gnutls_buffer_t out);
  int onTicket();
  // GnuTLS's verdict on the server's certificate under a pin: 0 when the leaf matches.
  int checkPin() const;

 private:
  Conn(bool server, std::shared_ptr<Sender> sender, net::AddrPort remote, Options o);
  Status initTLS();
  Status startClient();

  // conn.cpp
  Task<void> readBatches();
  bool readEnds(const Error& e);  // a failed read: true when the connection is over
  Task<Result<StreamPtr>> open(Context ctx, bool bidi);
  Result<StreamPtr> tryOpen(bool bidi);
  Result<StreamPtr> openLocked(bool bidi);
  Task<Result<StreamPtr>> accept(Context ctx, bool bidi);
  StreamRec* streamFor(int64_t id, bool create);
  StreamPtr wrap(const std::shared_ptr<StreamState>& s);
  void maybeRetire(int64_t id);
  bool localStream(int64_t id) const { return ((id & 1) == 1) == server_; }
  void finish(Error err);
  // After a close: the closing period (ours sent: a packet from the peer gets it again, now and
  // then) or the draining period (the peer's received: nothing is sent), three probe timeouts
  // long; then the connection lets go of its ids and socket.
  Time closePeriodEnd() const;
  void endPeriod();
  Time periodEnd_{};
  bool periodOver_ = false;
  uint64_t packetsWhileClosing_ = 0;
  void closeWith(uint64_t code, bool app, std::string reason, Error err);

  // tls.cpp
  void feedCrypto(Space sp);
  void handshakeDone();
  void earlyRejected();
  // Frees the TLS session once nothing more can come through it (QUIC updates keys itself).
  void releaseTLS();
  bool ticketSeen_ = false;

  // recv.cpp
  void receivePacket(std::span<uint8_t> pkt, size_t& used);
  Status handleFrames(Space sp, std::span<const uint8_t> payload, bool& ackEliciting);
  Status onStreamFrame(int64_t id, uint64_t offset, std::span<const uint8_t> data, bool fin);
  Status onCryptoFrame(Space sp, uint64_t offset, std::span<const uint8_t> data);
  Status onAckFrame(Space sp, const AckFrame& ack);
  void onResetStream(int64_t id, uint64_t code, uint64_t finalSize);
  void onPeerClose(uint64_t code, bool app, std::string_view reason);
  bool isStatelessReset(std::span<const uint8_t> pkt) const;

  // send.cpp
  void writePackets();    // what can go now, then the timer told of its next deadline
  bool writeDatagrams();  // true when it stopped at its burst limit with more to send
  bool moreToSend_ = false;
  size_t buildPacket(Space sp, std::span<uint8_t> out, size_t padTo, bool probe, bool& elicited);
  // Writes a packet's header up to its packet number: a short header, or a long one of the
  // space's type (Initial, Handshake, or 0-RTT for the application space). Returns where the
  // long header's two-byte length goes (0 for a short header).
  size_t writeHeader(wire::Writer& w, Space sp, bool shortHeader, size_t pnLen);
  void writeCloseOnly();
  bool hasToSend(Space sp) const;
  bool hasNewData() const;  // stream data never sent that the peer's limits let go
  size_t maxPacketSize() const;
  size_t maxDatagramPayloadLocked() const;

  // recovery.cpp
  void onPacketSent(Space sp, SentPacket p);
  void onFrameAcked(const FrameRef& f);
  void onFrameLost(const FrameRef& f);
  void detectLost(Space sp, Time now);
  Time lossOrPTOTime(Space& which) const;
  RTT pto(Space sp) const;
  void onTimer(Time now);
  Time nextTimer() const;
  void discardSpace(Space sp);
  void setController(CongestionControllerPtr cc);
  int64_t bytesInFlight_ = 0;

  mutable task::WaitList changed_;
  // Parked operations that wait for something other than a stream's bytes or room wait on a
  // list of their kind, so that what wakes the connection's list (every received batch, every
  // acknowledgement, a stream's deadline set) posts nothing to them: the peer's new streams of
  // each kind, datagrams in, and the handshake's progress with the end. Each list has its own
  // mutex, taken after the connection's.
  task::WaitList acceptWait_[2];  // [0]: bidirectional, [1]: unidirectional
  task::WaitList dgramWait_;
  task::WaitList stateWait_;
  static void wake(task::WaitList& list);  // with the connection's lock held
  void wakeEverything();                   // the same for every list: the connection ended
  // Park on list (the connection's own, or one of the above).
  Task<Result<bool>> parkOn(task::WaitList& list, std::unique_lock<std::mutex>& lk,
                            std::optional<task::TimePoint> deadline, const Context* ctx);
  // The timer task sleeps on a list of its own until the deadline it computed, woken only when
  // a change brings the next deadline forward (not on every packet). Its mutex guards these two.
  task::WaitList timerWake_;
  bool timerPoked_ = false;
  Time timerAt_{};  // under the connection's lock: what the timer task sleeps until (zero: none)
  void pokeTimer();
  const bool server_;
  std::shared_ptr<Sender> sender_;
  net::AddrPort remote_;
  Options opt_;
  Hooks hooks_;
  gnutls_session_t tls_ = nullptr;

  std::array<PNSpace, 3> spaces_;
  std::optional<wire::PacketKey> rx0RTT_;  // servers: the client's early key
  std::optional<wire::PacketKey> tx0RTT_;  // clients: ours
  bool earlyAttempted_ = false;            // clients: 0-RTT keys came, with the remembered limits
  bool earlyAccepted_ = false;
  std::optional<TransportParams> earlyParams_;  // clients: the server's, from the session
  std::optional<wire::PacketKey> rxNext_;       // the peer's next key phase
  bool keyPhase_ = false;                       // of what we send
  bool rxPhase_ = false;       // of spaces_[kApp].rx (differs from keyPhase_ after our update until the peer follows)
  uint64_t phaseStartPN_ = 0;  // the first packet number sent in keyPhase_
  uint64_t keyUpdates_ = 0;
  Time keyPhaseAt_{};      // when keyPhase_ began
  void maybeUpdateKeys();  // ours, when the interval has passed and the peer has followed the last

  CID scid_, dcid_, originalDCID_, retrySCID_;
  uint64_t dcidSeq_ = 0;
  struct PeerCID {
    uint64_t seq;
    CID id;
    std::array<uint8_t, 16> token;
  };
  SmallQueue<PeerCID> peerCIDs_;
  SmallQueue<uint64_t> retireQueue_;
  std::optional<std::array<uint8_t, 16>> peerResetToken_;
  std::array<uint8_t, 16> ourResetToken_{};
  std::vector<uint8_t> token_;  // clients: the token sent in Initials
  bool gotServerPacket_ = false;

  TransportParams local_, peer_;
  bool peerParamsKnown_ = false;
  std::string alpn_;
  bool tlsDone_ = false;    // TLS completed
  bool confirmed_ = false;  // handshake confirmed
  bool handshakeDoneQueued_ = false;
  std::vector<uint8_t> newToken_;  // servers: the NEW_TOKEN to send (until acknowledged)
  bool newTokenQueued_ = false;
  bool addressValidated_ = false;
  uint64_t bytesReceived_ = 0, bytesSentUnvalidated_ = 0;
  bool resumed_ = false;

  RTTEstimator rtt_;
  CongestionControllerPtr cc_;
  int ptoCount_ = 0;
  bool probePending_[3] = {false, false, false};
  Time lastActivity_{};
  Time lastSent_{};
  Duration idle_{};

  // Flow control.
  uint64_t maxSendData_ = 0, sentData_ = 0;
  uint64_t maxRecvData_ = 0, recvData_ = 0, consumedData_ = 0;
  uint64_t recvWindowBase_ = 0;  // consumedData_ at the last window update
  bool maxDataQueued_ = false;
  uint64_t dataBlockedAt_ = 0;  // the connection limit we last said we were blocked at (+1)
  int64_t peerMaxBidi_ = 0, peerMaxUni_ = 0;
  int64_t openedBidi_ = 0, openedUni_ = 0;
  int64_t maxIncomingBidi_ = 0, maxIncomingUni_ = 0;
  int64_t incomingBidi_ = 0, incomingUni_ = 0;  // streams the peer has opened (highest index + 1)
  int64_t closedIncomingBidi_ = 0, closedIncomingUni_ = 0;
  bool maxStreamsQueued_[2] = {false, false};

  std::map<int64_t, StreamRec> streams_;
  SmallQueue<std::shared_ptr<StreamState>> acceptBidi_, acceptUni_;
  size_t sendCursor_ = 0;  // round-robin position over the streams
  SmallQueue<std::vector<uint8_t>> dgramsIn_, dgramsOut_;
  SmallQueue<std::array<uint8_t, 8>> pathResponses_;

  std::optional<Error> err_;
  bool closing_ = false;
  uint64_t closeCode_ = 0;
  bool closeApp_ = false;
  std::string closeReason_;
};

using ConnPtr = std::shared_ptr<Conn>;

}  // namespace core::transport::quic::own
