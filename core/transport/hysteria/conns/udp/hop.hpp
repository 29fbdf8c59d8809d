// Port hopping: a packet connection that sends every datagram to one port of the server's list
// and, every hop interval, moves to another random port through a fresh local socket, while
// QUIC above it sees one unchanging peer. Datagrams still arriving on the socket before the last
// hop are delivered until the next hop closes it.
//
//   auto pc = co_await NewObfsUDPHopClientPacketConn("h.test:0", "5000,6000-6002", 10s, obfs, dialer);
//   quic::Dial(ctx, *pc, (*pc)->ServerAddr(), cfg);   // every reply reads as from ServerAddr()
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/common/pool/pool.hpp"
#include "core/common/task/channel.hpp"
#include "core/transport/hysteria/obfs/obfs.hpp"
#include "core/transport/hysteria/utils/utils.hpp"

namespace core::transport::hysteria::conns::udp {

namespace net = common::net;
using common::task::Task;
using Duration = std::chrono::nanoseconds;

// The ports of a list such as "5000,6000-6002": pieces split by ",", each a port (0 to 65535)
// or a range of two ports joined by "-" (reversed ends are swapped). Duplicates stay. Fails
// with "invalid port range" or "invalid port".
Result<std::vector<uint16_t>> ParsePorts(std::string_view list);

inline constexpr size_t kRecvQueueSize = 1024;

class ObfsUDPHopClientPacketConn final : public net::PacketConn,
                                         public std::enable_shared_from_this<ObfsUDPHopClientPacketConn> {
 public:
  ~ObfsUDPHopClientPacketConn() override;

  // The next datagram from any of the sockets, reported as from ServerAddr().
  Task<Result<std::pair<size_t, net::AddrPort>>> ReadFrom(std::span<uint8_t> buf) override;
  // Sends to the port in use through the current socket; to is ignored.
  Task<Result<size_t>> WriteTo(std::span<const uint8_t> buf, const net::AddrPort& to) override;
  // Closes every socket and ends the hop task; reads and writes fail from now on.
  Status Close() override;
  net::Addr LocalAddr() const override;
  // Deadlines are accepted and ignored.
  Status SetDeadline(net::Deadline) override { return {}; }
  Status SetReadDeadline(net::Deadline) override { return {}; }
  Status SetWriteDeadline(net::Deadline) override { return {}; }
  common::task::Executor GetExecutor() const override;
  // Socket buffer sizes, kept for the sockets of later hops.
  Status SetReadBuffer(int size);
  Status SetWriteBuffer(int size);

  // The server's resolved address with the configured port: the peer QUIC talks to.
  net::AddrPort ServerAddr() const { return serverAddr_; }
  // The port datagrams go to now.
  uint16_t CurrentPort() const;
  // Hops done so far.
  int Hops() const { return hops_.load(); }
  // One hop, as the hop task makes every interval: a fresh socket and a random port of the list.
  // A socket that cannot be opened leaves everything as it is.
  Task<void> Hop();

 private:
  friend Task<Result<std::shared_ptr<ObfsUDPHopClientPacketConn>>> NewObfsUDPHopClientPacketConn(
      std::string server, std::string ports, Duration hopInterval, obfs::ObfuscatorPtr obfs,
      utils::PacketDialerPtr dialer);
  struct udpPacket {
    common::pool::Buffer buf;
    size_t n = 0;
    net::AddrPort addr;
  };
  using Queue = common::task::Channel<udpPacket>;
  ObfsUDPHopClientPacketConn() = default;
  net::PacketConnPtr wrap(net::PacketConnPtr socket) const;
  void startReceive(net::PacketConnPtr socket);
  static Task<void> receiveLoop(net::PacketConnPtr socket, std::shared_ptr<Queue> queue);
  static Task<void> hopLoop(std::weak_ptr<ObfsUDPHopClientPacketConn> self, Duration interval,
                            common::task::Context ctx);

  net::AddrPort serverAddr_;
  std::vector<net::AddrPort> serverAddrs_;
  obfs::ObfuscatorPtr obfs_;
  utils::PacketDialerPtr dialer_;
  mutable std::shared_mutex connMutex_;
  net::PacketConnPtr prevConn_;
  net::PacketConnPtr currentConn_;
  size_t addrIndex_ = 0;
  int readBufferSize_ = 0;
  int writeBufferSize_ = 0;
  bool closed_ = false;
  common::task::Executor executor_;
  std::shared_ptr<Queue> recvQueue_;
  common::task::CancelFunc stopHop_;
  std::atomic<int> hops_{0};
};
using ObfsUDPHopClientPacketConnPtr = std::shared_ptr<ObfsUDPHopClientPacketConn>;

// Parses the list, resolves server once, opens the first socket and starts the hop task.
Task<Result<ObfsUDPHopClientPacketConnPtr>> NewObfsUDPHopClientPacketConn(std::string server, std::string ports,
                                                                          Duration hopInterval,
                                                                          obfs::ObfuscatorPtr obfs,
                                                                          utils::PacketDialerPtr dialer);

// The tasks of hopping connections now running (hop tasks and receive tasks): a connection
// that is closed leaves none behind.
int LiveHopTasks();

}  // namespace core::transport::hysteria::conns::udp
