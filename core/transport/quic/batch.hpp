// Batched datagram I/O on the kit's own UDP socket: many datagrams per system call, with the
// kernel's segmentation offload where it has it (UDP_SEGMENT to send a run of equal datagrams
// as one, UDP_GRO to receive a sender's run as one) and sendmmsg/recvmmsg otherwise. A packet
// connection that is not the kit's UDP socket (a caller's wrapper: obfuscation, port hopping)
// gets none of this and is read and written a datagram at a time. Internal to this folder.
#pragma once

#include <boost/asio/ip/udp.hpp>

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <type_traits>

#include "core/common/net/tcp.hpp"
#include "core/common/pool/pool.hpp"

namespace core::transport::quic {

namespace net = common::net;
using common::task::Task;

// What one read took off the socket: messages, each a run of datagrams from one sender, every
// datagram segment bytes long but the last. The buffer comes from the kit's pool for the read
// and goes back with Release (an idle socket holds none).
struct RecvBatch {
  static constexpr size_t kMaxMessages = 32;
  struct Message {
    size_t offset = 0, len = 0, segment = 0;
    boost::asio::ip::udp::endpoint from;
  };
  // The datagrams, and the messages that describe them: both from the pool for the read only.
  common::pool::Buffer buf, meta;
  size_t n = 0;
  Message* Messages() { return reinterpret_cast<Message*>(meta.data()); }
  const Message& operator[](size_t i) { return Messages()[i]; }
  std::span<uint8_t> Data(const Message& m) { return {buf.data() + m.offset, m.len}; }
  void Release() {
    buf = {};
    meta = {};
    n = 0;
  }
};
// Made in the pool's bytes and never destroyed.
static_assert(std::is_trivially_destructible_v<RecvBatch::Message>);

class BatchSocket {
 public:
  // The batched I/O of pc when it is the kit's UDP socket, nullptr otherwise. own says the
  // socket is ours alone: only then is receive offload turned on, since it changes what a
  // plain read of the socket returns.
  static std::unique_ptr<BatchSocket> For(const net::PacketConnPtr& pc, bool own);

  // The most bytes and datagrams one Send may carry.
  static constexpr size_t kMaxRunBytes = 60 * 1024;
  static constexpr size_t kMaxRunSegments = 48;

  // Waits until the socket has datagrams and reads what it has at once.
  Task<Result<size_t>> Read(RecvBatch& b);
  // Sends the datagrams of data (back to back, each segment bytes but the last) to `to`
  // without waiting: how many bytes went, a whole number of datagrams (0 when the socket
  // would block).
  Result<size_t> TrySend(std::span<const uint8_t> data, size_t segment, const net::AddrPort& to);
  // The same, waiting while the socket pushes back; at least one datagram goes.
  Task<Result<size_t>> Send(std::span<const uint8_t> data, size_t segment, const net::AddrPort& to);

 private:
  explicit BatchSocket(std::shared_ptr<net::UdpConn> udp) : udp_(std::move(udp)) {}
  long sendOnce(int fd, std::span<const uint8_t> data, size_t segment, const boost::asio::ip::udp::endpoint& to);
  long recvOnce(int fd, RecvBatch& b);

  std::shared_ptr<net::UdpConn> udp_;
  bool gso_ = false;  // the kernel takes UDP_SEGMENT (turned off at its first refusal)
  bool gro_ = false;  // receive offload is on: a message may hold several datagrams
};

}  // namespace core::transport::quic
