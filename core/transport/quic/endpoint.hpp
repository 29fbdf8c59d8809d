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

#include "core/common/pool/pool.hpp"
#include "core/transport/quic/batch.hpp"
#include "core/transport/quic/conn.hpp"

namespace core::transport::quic {

// Sends the packets of one socket in order, one at a time (a packet connection takes one write
// at a time). Shared by every connection of a listener. On the kit's UDP socket a run of
// datagrams to one peer goes at once, in one system call, from the caller's thread; what the
// socket cannot take yet, and everything on any other packet connection, waits in a queue that
// a task of the sender's writes out.
class Sender : public std::enable_shared_from_this<Sender> {
 public:
  // own: the socket is the sender's alone (see BatchSocket::For).
  explicit Sender(net::PacketConnPtr pc, bool own = false);
  ~Sender();
  // Queues one packet; a full queue drops it, as the network would.
  void Push(const uint8_t* data, size_t n, const net::AddrPort& to);
  // Datagrams back to back, each segment bytes long but the last (at most MaxRunBytes and
  // MaxRunSegments of them), to one destination.
  void PushRun(std::span<const uint8_t> data, size_t segment, const net::AddrPort& to);
  static size_t MaxRunBytes();
  static size_t MaxRunSegments();
  // Closes the socket once the queued packets are out.
  void CloseWhenDrained();
  const net::PacketConnPtr& Socket() const { return pc_; }
  // The socket's batched reads, when it is the kit's UDP socket (nullptr otherwise).
  BatchSocket* Batch() const { return batch_.get(); }

 private:
  struct Queued {
    common::pool::Buffer data;
    size_t segment = 0;
    net::AddrPort to;
  };
  void queue(std::span<const uint8_t> data, size_t segment, const net::AddrPort& to);
  void startDrain();
  Task<void> drain(std::shared_ptr<Sender> keep);
  std::mutex mu_;
  // A vector read from head_ on (a deque would allocate for every idle connection's sender).
  std::vector<Queued> queue_;
  size_t head_ = 0;
  size_t queuedDatagrams_ = 0;
  bool running_ = false;
  bool closeAfter_ = false;
  net::PacketConnPtr pc_;
  std::unique_ptr<BatchSocket> batch_;
};

// Datagrams of one connection to one peer, gathered into runs for Sender::PushRun: equal sizes
// back to back, a shorter one ending the run. A run goes when the next datagram would break it,
// when it is full, and at Flush (or the end of the gatherer).
class SendRun {
 public:
  SendRun(Sender& s, const net::AddrPort& to) : s_(s), to_(to) {}
  ~SendRun() { Flush(); }
  SendRun(const SendRun&) = delete;
  SendRun& operator=(const SendRun&) = delete;
  void Add(std::span<const uint8_t> d);
  void Flush();

 private:
  Sender& s_;
  const net::AddrPort& to_;
  common::pool::Buffer buf_;
  size_t len_ = 0, segment_ = 0, count_ = 0;
  bool ended_ = false;  // a shorter datagram closed the run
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
