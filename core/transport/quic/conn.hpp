// The QUIC layer of the core: connections dialed over a packet connection the caller hands
// over, their streams as the kit's Conn, and datagrams. The engine behind it stays in this
// folder; nothing outside includes it.
//
//   quic::Config cfg{.NextProtos = {"doq"}, .ServerName = "dns.test"};
//   auto c = co_await quic::Dial(ctx, std::move(packetConn), serverAddr, cfg);   // Result<ConnectionPtr>
//   auto s = co_await (*c)->OpenStream(ctx);                                    // Result<StreamPtr>
//   co_await (*s)->Write(query); (*s)->CloseWrite(); co_await (*s)->Read(buf);
//
// A caller that owns its socket (a proxy protocol dialing over a hopping or obfuscating packet
// connection) sets KeepSocket, and may install its own congestion controller (congestion.hpp)
// at creation or once the handshake is done:
//
//   quic::Config cfg{.NextProtos = {"tuic"}, .ServerName = "a.test", .EnableDatagrams = true,
//                    .KeepSocket = true};
//   cfg.Congestion = [] { return MakeBBR(); };
//   (*c)->SetCongestionController(MakeBrutal(rate));
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/common/net/conn.hpp"
#include "core/common/task/context.hpp"
#include "core/component/tls/pool.hpp"
#include "core/transport/quic/congestion.hpp"
#include "core/transport/quic/errors.hpp"
#include "core/transport/quic/store.hpp"

namespace core::transport::quic {

namespace net = common::net;
using common::task::Context;
using common::task::Task;
using Duration = std::chrono::nanoseconds;

// The transport settings both sides share. Zero values take the transport's defaults.
struct TransportConfig {
  // Flow control: the windows start at the initial size and may grow up to the maximum as the
  // application reads fast enough.
  uint64_t InitialStreamReceiveWindow = 0;      // default 256 KiB
  uint64_t MaxStreamReceiveWindow = 0;          // default 6 MiB
  uint64_t InitialConnectionReceiveWindow = 0;  // default 512 KiB
  uint64_t MaxConnectionReceiveWindow = 0;      // default 15 MiB
  // How many streams of each kind the peer may have open at once; default 100. A negative
  // value allows none.
  int64_t MaxIncomingStreams = 0;
  int64_t MaxIncomingUniStreams = 0;
  // Path-MTU discovery probes for larger packets than the 1200 bytes every path carries.
  bool DisablePathMTUDiscovery = false;
  // Makes the connection's congestion controller; none: the transport's own.
  CongestionFactory Congestion;
  // Packets sent in one key phase before this side updates the 1-RTT keys (default 2^22, well
  // within what AES-GCM may protect under one key).
  uint64_t KeyUpdateInterval = 0;
};

// How a client connection is made. Zero durations take the defaults given.
struct Config {
  std::vector<std::string> NextProtos;  // ALPN offered, in order; the handshake fails without a match
  std::string ServerName;               // SNI and the name the certificate must carry
  bool InsecureSkipVerify = false;      // tests against self-signed peers only
  // The SHA-256 digest of the server's leaf certificate: when set, the leaf with this digest is
  // accepted by it alone (no chain or name check) and any other is refused.
  std::optional<std::array<uint8_t, 32>> PinnedLeafSHA256;
  // The roots the server's chain must lead to; none: the core's trusted pool at dial time.
  component::tls::CertPoolPtr RootCAs;
  Duration HandshakeTimeout = std::chrono::seconds(10);
  Duration MaxIdleTimeout = std::chrono::seconds(30);
  Duration KeepAlivePeriod{};  // zero: no keep-alive; else at most half the idle timeout
  bool EnableDatagrams = false;
  // Address-validation tokens and TLS session tickets, kept per server (ServerName + address).
  std::shared_ptr<TokenStore> Tokens;
  std::shared_ptr<SessionCache> Sessions;
  // With a ticket that allows it, Dial returns before the handshake completes and streams
  // carry 0-RTT data; a rejection fails those streams with Err0RTTRejected.
  bool Allow0RTT = false;
  // The caller keeps owning the packet connection: it stays open when the QUIC connection ends
  // (or the dial fails), and the caller may go on using it for other traffic.
  bool KeepSocket = false;
  TransportConfig Transport;
};

// One stream. Read gives ErrEOF after the peer's FIN; CloseWrite sends FIN; Close sends FIN
// (when not yet sent) and stops reading. A reset by the peer fails Read or Write with an
// ErrStreamReset error carrying its code.
class Stream : public net::Conn {
 public:
  virtual int64_t StreamID() const = 0;
  // Abandons the receiving side (STOP_SENDING with code).
  virtual void CancelRead(uint64_t code) = 0;
  // Abandons the sending side (RESET_STREAM with code).
  virtual void CancelWrite(uint64_t code) = 0;
};
using StreamPtr = std::shared_ptr<Stream>;

struct ConnectionState {
  std::string NegotiatedProtocol;  // the ALPN chosen
  bool HandshakeComplete = false;
  bool Used0RTT = false;    // early data was sent and accepted
  bool Resumed = false;     // the TLS session was resumed from a ticket
  uint64_t KeyUpdates = 0;  // 1-RTT key phases so far beyond the first (either side's)
};

class Connection {
 public:
  virtual ~Connection() = default;
  // A new bidirectional stream, waiting for the peer's stream limit if need be.
  virtual Task<Result<StreamPtr>> OpenStream(Context ctx) = 0;
  virtual Task<Result<StreamPtr>> OpenUniStream(Context ctx) = 0;
  // A new stream at once; at the peer's limit, ErrStreamLimit (a temporary error).
  virtual Result<StreamPtr> TryOpenStream() = 0;
  virtual Result<StreamPtr> TryOpenUniStream() = 0;
  // The next stream the peer opened.
  virtual Task<Result<StreamPtr>> AcceptStream(Context ctx) = 0;
  virtual Task<Result<StreamPtr>> AcceptUniStream(Context ctx) = 0;
  // Sends one unreliable datagram (both sides must have enabled datagrams). One that does not
  // fit a packet fails with ErrDatagramTooLarge naming the largest payload that fits
  // (MaxDatagramPayload of the error).
  virtual Status SendDatagram(std::span<const uint8_t> data) = 0;
  // The next datagram received (a bounded queue: the oldest are dropped when it is full).
  virtual Task<Result<std::vector<uint8_t>>> ReceiveDatagram(Context ctx) = 0;
  // Closes with an application error code (0: no error); pending operations fail with the
  // local close error. Idempotent.
  virtual Status CloseWithError(uint64_t code, std::string_view reason = {}) = 0;
  // Why the connection ended; none while it is open.
  virtual std::optional<Error> Err() const = 0;
  // Completes when the connection has ended.
  virtual Task<Status> Done() = 0;
  virtual ConnectionState State() const = 0;
  virtual net::AddrPort RemoteAddr() const = 0;
  virtual net::Addr LocalAddr() const = 0;
  // Replaces the congestion controller on the live connection (TransportConfig::Congestion
  // installs one at creation). The new one starts from the connection's RTT statistics and its
  // current datagram size; the packets in flight are accounted to it from now on.
  virtual Status SetCongestionController(CongestionControllerPtr cc) = 0;
};
using ConnectionPtr = std::shared_ptr<Connection>;

// Dials remote over pc, which the connection owns from now on (closed when it ends, also when
// the dial fails). Bounded by ctx and cfg.HandshakeTimeout. The connection is closed
// (application code 0) when the returned pointer's last copy goes.
Task<Result<ConnectionPtr>> Dial(Context ctx, net::PacketConnPtr pc, net::AddrPort remote, Config cfg);

// A server's settings.
struct ServerConfig {
  std::string CertificatePEM;  // the chain, leaf first
  std::string KeyPEM;
  std::vector<std::string> NextProtos;  // accepted ALPN, in preference order
  Duration MaxIdleTimeout = std::chrono::seconds(30);
  Duration HandshakeTimeout = std::chrono::seconds(10);
  Duration KeepAlivePeriod{};  // zero: no keep-alive
  bool EnableDatagrams = false;
  bool Allow0RTT = false;  // accept early data from resumed sessions
  // Accept hands a connection out as soon as its first packet is taken, before the handshake
  // completes (its streams and datagrams wait for it); else once the handshake is done.
  bool EarlyAccept = false;
  // The client's address is checked with a Retry before any state is kept for it.
  bool RequireAddressValidation = false;
  TransportConfig Transport;
  // The secret the stateless-reset tokens are derived from; servers that share it (one server
  // restarted, say) reset each other's connections. Empty: a random one of this listener.
  std::vector<uint8_t> StatelessResetKey;
};

// Accepts QUIC connections on a packet connection it owns.
class Listener {
 public:
  virtual ~Listener() = default;
  virtual Task<Result<ConnectionPtr>> Accept(Context ctx) = 0;
  // Closes the socket and every connection (application code 0).
  virtual Status Close() = 0;
  virtual net::Addr Addr() const = 0;
};
using ListenerPtr = std::shared_ptr<Listener>;

Result<ListenerPtr> Listen(net::PacketConnPtr pc, ServerConfig cfg);

}  // namespace core::transport::quic
