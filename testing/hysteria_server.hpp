// Test tools for the Hysteria client: a packet dialer on 127.0.0.1 that counts the sockets it
// opens.
//
//   auto dialer = std::make_shared<testing_support::LoopbackPacketDialer>();
#pragma once

#include <atomic>
#include <memory>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "core/common/net/tcp.hpp"
#include "core/common/task/channel.hpp"

#include "core/transport/hysteria/utils/utils.hpp"

namespace testing_support {

using core::common::errors::Result;

// Opens UDP sockets on 127.0.0.1 and resolves IP-literal "host:port" texts (and "localhost").
class LoopbackPacketDialer final : public core::transport::hysteria::utils::PacketDialer {
 public:
  core::common::task::Context Context() override { return core::common::task::Context::Background(); }
  core::common::task::Task<Result<core::common::net::PacketConnPtr>> ListenPacket(
      core::common::net::AddrPort remote) override;
  core::common::task::Task<Result<core::common::net::AddrPort>> RemoteAddr(std::string address) override;
  int Opened() const { return opened_.load(); }
  // The sockets opened so far, in order (while they live).
  std::vector<std::weak_ptr<core::common::net::UdpConn>> Sockets() const;

 private:
  std::atomic<int> opened_{0};
  mutable std::mutex mu_;
  std::vector<std::weak_ptr<core::common::net::UdpConn>> sockets_;
};

// The server side of port hopping, below a QUIC listener: one packet connection over UDP sockets
// on several ports of 127.0.0.1. A client that hops arrives from a new local port each time; the
// QUIC layer is shown one unchanging address per connection (the one its handshake came from,
// known by the server's connection id) and replies go to where the client last sent from,
// through the socket it sent to.
class PortRangeSocket final : public core::common::net::PacketConn {
 public:
  // wrap, when given, is put around each socket (an obfuscator).
  using Wrap = std::function<core::common::net::PacketConnPtr(core::common::net::PacketConnPtr)>;
  static std::shared_ptr<PortRangeSocket> Open(size_t ports, Wrap wrap = {});
  ~PortRangeSocket() override;

  const std::vector<uint16_t>& Ports() const { return ports_; }
  // The ports datagrams have come in on so far.
  std::vector<uint16_t> PortsUsed() const;

  core::common::task::Task<Result<std::pair<size_t, core::common::net::AddrPort>>> ReadFrom(
      std::span<uint8_t> buf) override;
  core::common::task::Task<Result<size_t>> WriteTo(std::span<const uint8_t> buf,
                                                   const core::common::net::AddrPort& to) override;
  core::common::errors::Status Close() override;
  core::common::net::Addr LocalAddr() const override;
  core::common::errors::Status SetDeadline(core::common::net::Deadline) override { return {}; }
  core::common::errors::Status SetReadDeadline(core::common::net::Deadline) override { return {}; }
  core::common::errors::Status SetWriteDeadline(core::common::net::Deadline) override { return {}; }
  core::common::task::Executor GetExecutor() const override { return executor_; }

 private:
  struct packet {
    std::vector<uint8_t> data;
    core::common::net::AddrPort from;
    size_t socket = 0;
  };
  struct route {
    core::common::net::AddrPort real;
    size_t socket = 0;
  };
  PortRangeSocket() = default;
  static core::common::task::Task<void> readLoop(core::common::net::PacketConnPtr s, size_t index,
                                                 std::shared_ptr<core::common::task::Channel<packet>> q);

  std::vector<core::common::net::PacketConnPtr> sockets_;
  std::vector<uint16_t> ports_;
  core::common::task::Executor executor_;
  std::shared_ptr<core::common::task::Channel<packet>> queue_;
  mutable std::mutex mu_;
  std::map<std::vector<uint8_t>, core::common::net::AddrPort> byCID_;  // server id -> shown address
  std::map<std::string, route> routes_;                                // shown address -> where to
  std::set<uint16_t> used_;
  size_t cidLen_ = 0;
};

}  // namespace testing_support
