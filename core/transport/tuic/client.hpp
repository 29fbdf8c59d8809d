// The TUIC client: one QUIC connection to a TUIC server, dialed at the first request and again
// after it ended, carrying proxied TCP connections (a bidirectional stream each) and UDP
// associations (datagrams, or a unidirectional stream per packet). The token goes out on a
// stream of its own beside the first requests; nothing waits for it.
//
//   auto c = tuic::NewClient(opt, /*udp=*/false);
//   auto conn = co_await c->DialContextWithDialer(ctx, metadata, dialer, dialFn);   // Result<ConnPtr>
//
// Every connection handed out keeps its Client alive; the last holder's release closes it.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>

#include "core/common/net/conn.hpp"
#include "core/common/task/context.hpp"
#include "core/constant/adapters.hpp"
#include "core/constant/metadata.hpp"
#include "core/transport/quic/conn.hpp"
#include "core/transport/tuic/server.hpp"

namespace core::transport::tuic {

using common::task::Context;

// "tuic: too many open streams": the client's stream limit is reached; the pool then asks a
// new client.
extern const Error ErrTooManyOpenStreams;
// "tuic: client closed"
extern const Error ErrClientClosed;

struct ClientOption {
  // TLS (protocols, server name, verification, session tickets) and transport settings. The
  // server name is empty when SNI is disabled.
  quic::Config QuicConfig;
  tuic::Token Token{};
  std::string UdpRelayMode;                   // "quic", else native datagrams
  std::string CongestionController;           // SetCongestionController's names
  bool ReduceRtt = false;                     // dial with 0-RTT once a session ticket allows it
  std::chrono::nanoseconds RequestTimeout{};  // for the Connect response; not positive: none
  size_t MaxUdpRelayPacketSize = 1252;
  bool FastOpen = false;  // hand a TCP connection out before its Connect response
  int64_t MaxOpenStreams = 100;
};

// Opens the packet socket for a new QUIC connection and names the server's address.
using DialFunc =
    std::function<Task<Result<std::pair<net::PacketConnPtr, net::AddrPort>>>(Context, constant::DialerPtr)>;

class Client : public std::enable_shared_from_this<Client> {
 public:
  struct Impl;
  explicit Client(std::shared_ptr<Impl> impl);
  // Closes the client (as Close does).
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // A proxied TCP connection to metadata's destination. Fails with ErrTooManyOpenStreams at the
  // stream limit, and with "connect failed" when the server refuses (at the first read with
  // FastOpen).
  Task<Result<net::ConnPtr>> DialContextWithDialer(Context ctx, constant::MetadataPtr metadata,
                                                   constant::DialerPtr dialer, DialFunc dial);
  // A UDP association; its packets may go to any destination.
  Task<Result<net::PacketConnPtr>> ListenPacketWithDialer(Context ctx, constant::MetadataPtr metadata,
                                                          constant::DialerPtr dialer, DialFunc dial);

  // Streams and associations counted now (a closed one still counts for five seconds).
  int64_t OpenStreams() const;
  // No new requests; the connection closes once the last stream is released.
  void Close();

  // What the pool keeps per client.
  constant::DialerPtr dialerRef;
  std::chrono::steady_clock::time_point lastVisited{};

 private:
  std::shared_ptr<Impl> impl_;
};
using ClientPtr = std::shared_ptr<Client>;

// Logs "New Tuic Client at %p" at debug level.
ClientPtr NewClient(std::shared_ptr<const ClientOption> option, bool udp);

}  // namespace core::transport::tuic
