// The Hysteria client: one QUIC connection to the server, opened on the first request and again
// when it has died. Its first stream carries the handshake (rates and authentication); every
// proxied TCP connection is a further stream that starts with a request, and every UDP session
// is a stream too, its datagrams travelling as QUIC datagrams. Once the server accepts, the
// connection sends at the rate the server granted (the congestion factory's controller).
//
//   auto c = NewClient(std::move(opt));                              // Result<ClientPtr>
//   auto conn = co_await (*c)->DialTCP("example.org:443", dialer);    // Result<net::ConnPtr>
//   auto udp = co_await (*c)->DialUDP(dialer);                        // Result<UDPConnPtr>
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <vector>

#include "core/common/task/channel.hpp"
#include "core/common/task/mutex.hpp"
#include "core/transport/hysteria/core/frag.hpp"
#include "core/transport/hysteria/transport/client.hpp"

namespace core::transport::hysteria::core {

using common::task::Context;
using Duration = std::chrono::nanoseconds;

// A controller for a granted rate in bytes per second.
using CongestionFactory = std::function<quic::CongestionControllerPtr(uint64_t bps)>;

struct ClientOption {
  transport::ClientTransport Transport;
  std::string ServerAddr;   // "host:port", an IPv6 host in brackets
  std::string ServerPorts;  // port list for hopping, or empty
  std::string Protocol;     // "udp", "wechat-video", "faketcp"
  uint64_t SendBPS = 0;
  uint64_t RecvBPS = 0;
  std::vector<uint8_t> Auth;
  CongestionFactory Congestion;
  obfs::ObfuscatorPtr Obfuscator;
  quic::Config QuicConfig;  // TLS and transport settings
  Duration HopInterval = std::chrono::seconds(10);
  bool FastOpen = false;  // hand out TCP streams before the server's answer
};

// A UDP session as its user sees it.
class UDPConn {
 public:
  virtual ~UDPConn() = default;
  virtual Status Close() = 0;
  virtual net::Addr LocalAddr() const = 0;
  // The next payload and its source ("host:port", an IPv6 host in brackets); "closed" once the
  // session has ended.
  virtual Task<Result<std::pair<std::vector<uint8_t>, std::string>>> ReadFrom() = 0;
  // On the session's stream; they do not bound ReadFrom.
  virtual Status SetDeadline(net::Deadline t) = 0;
  virtual Status SetReadDeadline(net::Deadline t) = 0;
  virtual Status SetWriteDeadline(net::Deadline t) = 0;
  // Sends payload to "host:port", cut into fragments when one datagram cannot hold it.
  virtual Status WriteTo(std::span<const uint8_t> payload, const std::string& addr) = 0;
  virtual common::task::Executor GetExecutor() const = 0;
};
using UDPConnPtr = std::shared_ptr<UDPConn>;

inline constexpr size_t kSessionQueueSize = 1024;

class Client : public std::enable_shared_from_this<Client> {
 public:
  ~Client();
  Task<Result<net::ConnPtr>> DialTCP(std::string addr, utils::PacketDialerPtr dialer);
  Task<Result<UDPConnPtr>> DialUDP(utils::PacketDialerPtr dialer);
  // Closes the connection (code 0); every later request fails with "closed".
  Status Close();

  // The connection now in use, if any (for tests and diagnostics).
  quic::ConnectionPtr Session() const;
  const ClientOption& Option() const { return opt_; }

  using sessionQueue = common::task::Channel<udpMessage>;
  // The UDP sessions of one connection, shared with its datagram task.
  struct sessionTable {
    std::shared_mutex mu;
    std::map<uint32_t, std::shared_ptr<sessionQueue>> m;
  };

 private:
  friend Result<std::shared_ptr<Client>> NewClient(ClientOption opt);
  explicit Client(ClientOption opt) : opt_(std::move(opt)) {}
  Task<Status> connectToServer(utils::PacketDialerPtr dialer);
  Task<Result<std::pair<quic::ConnectionPtr, quic::StreamPtr>>> openStreamWithReconnect(utils::PacketDialerPtr dialer);
  static Task<void> handleMessage(quic::ConnectionPtr conn, std::shared_ptr<sessionTable> table);

  ClientOption opt_;
  common::task::AsyncMutex reconnectMutex_;
  mutable std::mutex sessionMu_;  // guards quicSession_, controlStream_ and udpSessions_ for readers
  quic::ConnectionPtr quicSession_;
  quic::StreamPtr controlStream_;  // open for the connection's life
  bool closed_ = false;
  std::shared_ptr<sessionTable> udpSessions_ = std::make_shared<sessionTable>();
};
using ClientPtr = std::shared_ptr<Client>;

Result<ClientPtr> NewClient(ClientOption opt);

}  // namespace core::transport::hysteria::core
