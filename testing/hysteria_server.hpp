// Test tools for the Hysteria client: a Hysteria server on our QUIC layer (control stream,
// authentication, TCP and UDP relay, rate negotiation, obfuscation, a range of ports), a packet
// dialer on 127.0.0.1 that counts the sockets it opens, and the server side of port hopping.
// No packaged Hysteria server exists to test against; this one is a test tool only.
//
//   testing_support::HysteriaServer server(cert, {.Auth = {"pw"}, .Ports = 3});
//   ... a client to 127.0.0.1 with ports server.PortList() ...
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
#include "core/transport/quic/conn.hpp"
#include "testing/tls_server.hpp"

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
  // The ports as a hopping client is given them: "p1,p2,...".
  std::string PortList() const;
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
  std::map<std::vector<uint8_t>, core::common::net::AddrPort> byCID_;        // server id -> shown address
  std::map<std::vector<uint8_t>, core::common::net::AddrPort> byClientCID_;  // client id -> shown
  std::map<std::string, route> routes_;                                      // shown address -> where to
  std::set<uint16_t> used_;
  size_t cidLen_ = 0;
};

struct HysteriaServerOption {
  std::vector<std::string> Auth;  // the accepted authentications; empty: any
  std::string RefuseMessage = "wrong password";
  // Rate limits of the negotiation (bytes per second; 0: none): the server sends at the lower
  // of the client's download rate and MaxSendBPS and grants the lower of the client's upload
  // rate and MaxRecvBPS.
  uint64_t MaxSendBPS = 0;
  uint64_t MaxRecvBPS = 0;
  // The server's own sends at the negotiated rate (Brutal), else the transport's controller.
  bool Brutal = true;
  std::string Obfs;                // XPlus password; empty: none
  std::string Protocol;            // "" or "udp", or "wechat-video"
  size_t Ports = 1;                // how many ports it listens on
  int64_t MaxIncomingStreams = 0;  // the transport's default when 0
  // TCP requests to this host are refused with "blocked".
  std::string BlockedHost = "blocked.test";
};

class HysteriaServer {
 public:
  HysteriaServer(const Certificate& cert, HysteriaServerOption opt);
  ~HysteriaServer();
  HysteriaServer(const HysteriaServer&) = delete;
  HysteriaServer& operator=(const HysteriaServer&) = delete;

  bool Ready() const { return listener_ != nullptr; }
  uint16_t Port() const { return socket_->Ports().front(); }
  // The ports as a list for the client ("p1,p2,...").
  std::string PortList() const;
  std::vector<uint16_t> PortsUsed() const { return socket_->PortsUsed(); }
  // Ends every connection (as a restart would) and goes on accepting.
  void DropConnections();

  // What the server has seen.
  int Connections() const;
  // The bytes of each control stream's handshake, as they came.
  std::vector<std::vector<uint8_t>> Hellos() const;
  // The bytes of each request header, as they came.
  std::vector<std::vector<uint8_t>> Requests() const;
  // The application close codes of the connections that ended with one.
  std::vector<uint64_t> CloseCodes() const;
  // Fragmented UDP messages joined and sent.
  int FragmentedIn() const;
  int FragmentedOut() const;

  struct State;

 private:
  std::shared_ptr<PortRangeSocket> socket_;
  core::transport::quic::ListenerPtr listener_;
  std::shared_ptr<State> state_;
};

}  // namespace testing_support
