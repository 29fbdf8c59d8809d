// The TUIC server: accepts QUIC connections on one packet socket, decides each connection's
// authentication once (a matching token, else closed), and hands every Connect to its owner as
// a proxied stream. Commands that arrive before the token (0-RTT) wait for the decision.
//
//   auto srv = tuic::NewServer(opt, std::move(socket));           // Result<std::shared_ptr<Server>>
//   common::task::Spawn((*srv)->Serve(), "tuic server");           // until Close
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/common/net/conn.hpp"
#include "core/constant/udp.hpp"
#include "core/transport/quic/conn.hpp"
#include "core/transport/socks5/socks5.hpp"
#include "core/transport/tuic/protocol.hpp"

namespace core::transport::tuic {

// Application close codes of a connection the server ends.
inline constexpr uint64_t kCloseAuthFailed = 0xFFFFFFF1;
inline constexpr uint64_t kCloseAuthTimeout = 0xFFFFFFF2;

using Token = std::array<uint8_t, kTokenLen>;

struct ServerOption {
  // Takes a proxied connection to target; its bytes after the Connect command stay buffered.
  // Fails when the connection cannot be taken (the client then reads a failed Response).
  std::function<Status(net::ConnPtr, socks5::Addr target)> HandleTcpFn;
  // Takes one UDP packet for target; its WriteBack answers the client on the same association,
  // the way the packet came (a datagram or a unidirectional stream).
  std::function<Status(socks5::Addr target, std::shared_ptr<constant::UDPPacket>)> HandleUdpFn;
  quic::ServerConfig QuicConfig;  // certificate, ALPN, datagrams, 0-RTT, limits
  std::vector<Token> Tokens;
  std::string CongestionController;
  std::chrono::nanoseconds AuthenticationTimeout = std::chrono::seconds(3);
  // The largest reply payload sent to the client; a larger one fails.
  size_t MaxUdpRelayPacketSize = 1500;
};

// The address of one UDP association as the tunnel sees it: network "ServerAssocIdAddr", text
// "tuic-<connection uuid>-<association id>", so each association is a flow of its own.
net::Addr AssocAddr(const std::string& uuid, uint32_t assocId);

// An extra of the server's UDP packets (find it with dynamic_cast): the client's QUIC address,
// the real source of an association whose LocalAddr is its flow name.
class UDPPacketClientAddr {
 public:
  virtual ~UDPPacketClientAddr() = default;
  virtual net::AddrPort ClientAddr() const = 0;
};

class Server : public std::enable_shared_from_this<Server> {
 public:
  // Listens on pc; a listen failure is returned.
  static Result<std::shared_ptr<Server>> New(ServerOption opt, net::PacketConnPtr pc);
  // The accept loop; returns the accept failure that ends it (the listener closed).
  Task<Status> Serve();
  Status Close();
  net::Addr Addr() const { return listener_->Addr(); }

 private:
  struct Handler;
  Server(ServerOption opt, quic::ListenerPtr l) : opt_(std::move(opt)), listener_(std::move(l)) {}
  // True when token equals one of the accepted ones; every candidate is compared in full.
  bool accepts(const Token& token) const;

  ServerOption opt_;
  quic::ListenerPtr listener_;
};

}  // namespace core::transport::tuic
