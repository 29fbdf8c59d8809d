// What the connections of one socket share: the sender that writes their packets in order, and
// the TLS credentials of one side. Internal to this folder.
#pragma once

#include <gnutls/gnutls.h>

#include <ctime>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/transport/quic/conn.hpp"

namespace core::transport::quic {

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

}  // namespace core::transport::quic
