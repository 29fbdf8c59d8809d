// The core's UDP session table: for every client that sends UDP through the core, the outbound
// packet connection that carries its traffic, plus the local sockets a transparent listener
// answers from. One task creates a session while the other packets of that client wait.
//
//   auto [lock, existed] = nat->GetOrCreateLock(key + "-lock");
//   if (!existed) { nat->Set(key, co_await open()); nat->Delete(key + "-lock"); lock->Set(); }
//   else { co_await lock->Wait(); forward(nat->Get(key)); }
//
// The wait signal is an awaitable one-shot event: a waiter that comes after the creator has
// signalled returns at once, and no io thread ever blocks on it. Every operation is safe from
// any thread; none holds the table's lock while it calls out (visitors, Close).
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <utility>
#include <variant>

#include "core/constant/udp.hpp"

namespace core::component::nat {

namespace net = common::net;
using constant::NatLock;

class Table final : public constant::NatTable {
 public:
  bool AddLocalConn(const std::string& key, const std::string& lAddr, net::PacketConnPtr conn) override;
  void Delete(const std::string& key) override;
  void DeleteLocalConnMap(const std::string& key, const std::string& lAddr) override;
  constant::PacketConnPtr Get(const std::string& key) override;
  net::PacketConnPtr GetLocalConn(const std::string& key, const std::string& lAddr) override;
  // A key that already holds a session (or a socket) gives a signal that is already set and
  // true, so a caller that waits on it returns at once and finds what is there.
  std::pair<NatLock, bool> GetOrCreateLock(const std::string& key) override;
  std::pair<NatLock, bool> GetOrCreateLockForLocalConn(const std::string& key, const std::string& lAddr) override;
  // Visits the session's local sockets (not the keys that hold a creation signal) over a
  // snapshot, so the visitor may use the table.
  void RangeLocalConn(
      const std::string& key,
      const std::function<bool(const std::string& lAddr, const net::PacketConnPtr& conn)>& visit) override;
  // Stores a new session with an empty local map under the key. When the key held a session,
  // that session's local sockets are closed: nothing else could reach them any more.
  void Set(const std::string& key, constant::PacketConnPtr pc) override;

 private:
  // A local map's value: a socket or the signal of the task creating it.
  using Local = std::variant<net::PacketConnPtr, NatLock>;

  struct Entry {
    explicit Entry(constant::PacketConnPtr pc) : PacketConn(std::move(pc)) {}
    const constant::PacketConnPtr PacketConn;
    std::mutex mu;  // guards LocalUDPConnMap
    std::unordered_map<std::string, Local> LocalUDPConnMap;
  };
  using EntryPtr = std::shared_ptr<Entry>;
  using Slot = std::variant<EntryPtr, NatLock>;

  // The session of the key, found only when the key holds one.
  EntryPtr getEntry(const std::string& key) const;

  mutable std::shared_mutex mu_;  // guards mapping
  std::unordered_map<std::string, Slot> mapping_;
};

}  // namespace core::component::nat
