// Received UDP packets and the UDP session table shared by the listeners and the tunnel.
//
//   auto [lock, existed] = nat->GetOrCreateLock(key);
//   if (existed) { co_await lock->Wait(); pc = nat->Get(key); }      // the creator has finished
//   else { nat->Set(key, co_await open()); lock->Set(); }            // wake every waiter
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <utility>

#include "core/common/errors/errors.hpp"
#include "core/common/net/addr.hpp"
#include "core/common/net/conn.hpp"
#include "core/common/task/event.hpp"
#include "core/constant/adapters.hpp"
#include "core/constant/metadata.hpp"

namespace core::constant {

// One received UDP packet with the means to answer it.
class UDPPacket {
 public:
  virtual ~UDPPacket() = default;
  // The payload; valid until Drop.
  virtual std::span<const uint8_t> Data() const = 0;
  // Releases the packet's buffer; called once, when the packet is no longer needed.
  virtual void Drop() = 0;
  // The client's address, where answers go.
  virtual net::Addr LocalAddr() const = 0;
  // Sends b to the client with addr as its source; b must stay valid until the task ends.
  virtual Task<Result<size_t>> WriteBack(std::span<const uint8_t> b, net::AddrPort addr) = 0;
};

// An optional extra of a UDPPacket (find it with dynamic_cast).
class UDPPacketInAddr {
 public:
  virtual ~UDPPacketInAddr() = default;
  // The local socket address at which the packet arrived.
  virtual net::Addr InAddr() const = 0;
};

// A UDPPacket with its record: the unit of work on the tunnel's UDP queue.
class PacketAdapter : public UDPPacket {
 public:
  virtual MetadataPtr Metadata() const = 0;
};
using PacketAdapterPtr = std::shared_ptr<PacketAdapter>;

// The wait signal of one key: its creator sets it when it has finished building (or has given
// up); waiters that come late return at once.
using NatLock = std::shared_ptr<common::task::Event>;

// The UDP session table; keys are chosen by the tunnel. Every operation is safe from any
// thread and none waits.
class NatTable {
 public:
  virtual ~NatTable() = default;
  // Remembers a local socket under lAddr inside key's session; false when there is no session.
  virtual bool AddLocalConn(const std::string& key, const std::string& lAddr, net::PacketConnPtr conn) = 0;
  virtual void Delete(const std::string& key) = 0;
  virtual void DeleteLocalConnMap(const std::string& key, const std::string& lAddr) = 0;
  // The session's outbound packet connection, or nullptr.
  virtual PacketConnPtr Get(const std::string& key) = 0;
  // A remembered local socket, or nullptr.
  virtual net::PacketConnPtr GetLocalConn(const std::string& key, const std::string& lAddr) = 0;
  // One lock per key: the first caller gets a new one (existed false) and builds the session;
  // later callers get the same lock (existed true) and wait on it.
  virtual std::pair<NatLock, bool> GetOrCreateLock(const std::string& key) = 0;
  // The same for one local socket inside a session; {nullptr, false} without a session.
  virtual std::pair<NatLock, bool> GetOrCreateLockForLocalConn(const std::string& key, const std::string& lAddr) = 0;
  // Calls visit with every local key and socket of the session until it returns false.
  virtual void RangeLocalConn(
      const std::string& key,
      const std::function<bool(const std::string& lAddr, const net::PacketConnPtr& conn)>& visit) = 0;
  virtual void Set(const std::string& key, PacketConnPtr pc) = 0;
};
using NatTablePtr = std::shared_ptr<NatTable>;

}  // namespace core::constant
