// The UDP sessions of the system stack, keyed by the client's address and port. A datagram with
// a new key opens a session and hands it to the handler in a task of its own; later datagrams
// of the key queue to it (64 at most: a datagram that finds the queue full is dropped, so the
// packet loop never waits). A session ends when the handler returns, or when it saw no
// datagram for the time-out.
//
//   UDPNat nat(handler, 300s);
//   nat.NewPacket(src, dst, std::move(payload), [&] { return makeWriter(); });
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>

#include "core/common/pool/pool.hpp"
#include "tunstack/stack.hpp"

namespace tunstack {

// Sends one reply datagram of a session into the device.
class PacketWriter {
 public:
  virtual ~PacketWriter() = default;
  virtual Result<size_t> WritePacket(std::span<const uint8_t> payload, const AddrPort& from) = 0;
};
using PacketWriterPtr = std::unique_ptr<PacketWriter>;

class UDPNat {
 public:
  static constexpr size_t kQueue = 64;

  UDPNat(HandlerPtr handler, std::chrono::seconds timeout);
  ~UDPNat();
  // writer is called only when the datagram opens a session. False when the datagram was dropped.
  bool NewPacket(const AddrPort& source, const AddrPort& destination, core::common::pool::Buffer payload,
                 const std::function<PacketWriterPtr()>& writer);
  size_t Sessions() const;
  // Ends every session.
  void Close();

  // Shared with the sessions' tasks, which may outlive the UDPNat.
  struct State;

 private:
  std::shared_ptr<State> st_;
};

}  // namespace tunstack
