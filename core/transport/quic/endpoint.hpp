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
// at a time). Shared by every connection of a listener. A connection builds its packets under
// its lock and only queues them here (Enqueue); the system calls happen after it has let the
// lock go (SendQueued), so that loopback's costly sends never hold up the connection's readers
// and writers. One caller at a time writes the queue out, in order, taking up what the others
// queued meanwhile. On the kit's UDP socket a run of datagrams to one peer goes in one system
// call; what the socket cannot take yet, and everything on any other packet connection, is
// written by a task of the sender's.
class Sender : public std::enable_shared_from_this<Sender> {
 public:
  // own: the socket is the sender's alone (see BatchSocket::For).
  explicit Sender(net::PacketConnPtr pc, bool own = false);
  ~Sender();
  // Queues one packet and writes out what is queued; a full queue drops it, as the network
  // would.
  void Push(const uint8_t* data, size_t n, const net::AddrPort& to);
  // Datagrams back to back, each segment bytes long but the last (at most MaxRunBytes and
  // MaxRunSegments of them), to one destination; queued and written out at once.
  void PushRun(std::span<const uint8_t> data, size_t segment, const net::AddrPort& to);
  // The same, only queued (copied, or the buffer taken whole): written by the next SendQueued.
  void Enqueue(std::span<const uint8_t> data, size_t segment, const net::AddrPort& to);
  void Enqueue(common::pool::Buffer run, size_t segment, const net::AddrPort& to);
  // Writes out what is queued from the caller's thread, unless another caller or the task is at
  // it (it takes these up too). Call it holding no connection's lock.
  void SendQueued();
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
    size_t sent = 0;  // bytes of data already written (the socket pushed back part-way)
    net::AddrPort to;
  };
  // With the lock held. queue: false when the queue is full (the run is dropped).
  bool queue(common::pool::Buffer run, size_t segment, const net::AddrPort& to);
  void queueCopy(std::span<const uint8_t> data, size_t segment, const net::AddrPort& to);
  Queued pop();                // the oldest queued run, taken off the queue
  void putBack(Queued q);      // a run only part of which went, first again
  void done(const Queued& q);  // a run written (or given up): no longer counted
  // The queue is empty: no one writes any more, and the socket closes if it is to. Unlocks l.
  void idle(std::unique_lock<std::mutex>& l);
  void startDrain();
  Task<void> drain(std::shared_ptr<Sender> keep);
  std::mutex mu_;
  // A vector read from head_ on (a deque would allocate for every idle connection's sender).
  std::vector<Queued> queue_;
  size_t head_ = 0;
  size_t queuedDatagrams_ = 0;
  // A caller of SendQueued or the task is writing the queue out; no one else writes.
  bool busy_ = false;
  bool closeAfter_ = false;
  net::PacketConnPtr pc_;
  std::unique_ptr<BatchSocket> batch_;
};

// Datagrams of one connection to one peer, gathered into runs for Sender::Enqueue: equal sizes
// back to back, a shorter one ending the run. A run is queued when the next datagram would
// break it, when it is full, and at Flush (or the end of the gatherer); the connection has the
// sender write them out once it has let its lock go.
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
