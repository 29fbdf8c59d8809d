// The TCP NAT of the system stack: each client connection (its source and destination) gets a
// port of its own, from 10000 upward, as the source the host's TCP stack sees; the port leads
// back to the connection's addresses. Only ports not in use are handed out: after the counter
// wrapped, a port whose connection still lives is skipped, and when every port is taken
// Lookup fails.
//
//   auto port = nat.Lookup(src, dst, syn);   // Result<uint16_t>; the same port for the same pair
//   auto s = nat.LookupBack(port);           // std::optional<TCPSession>
//   nat.Revoke(port, *s);
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <shared_mutex>
#include <unordered_map>
#include <vector>

#include "core/common/errors/errors.hpp"
#include "core/common/net/addr.hpp"

namespace tunstack {

using core::Result;
using core::common::net::AddrPort;

struct TCPSession {
  AddrPort Source;
  AddrPort Destination;
  bool Done = false;
};

extern const core::Error ErrNoFreePort;  // "tcp nat: no free port"

class TCPNat {
 public:
  static constexpr uint16_t kFirstPort = 10000;

  TCPNat();
  // syn: the segment opens a connection. One that reuses the addresses of a connection already
  // done (Done, not yet revoked) gets a port of its own, so that the host does not take it for
  // the old connection's late segment.
  Result<uint16_t> Lookup(const AddrPort& source, const AddrPort& destination, bool syn = false);
  // The port's connection is over; its late segments still find their way until Revoke.
  void Done(uint16_t port);
  std::optional<TCPSession> LookupBack(uint16_t port) const;
  // Forgets the port's session, if it is still that one.
  void Revoke(uint16_t port, const TCPSession& session);
  size_t InUse() const;

 private:
  // Source and destination as bytes, the map key.
  using Key = std::array<uint8_t, 36>;
  struct KeyHash {
    size_t operator()(const Key& k) const;
  };
  static Key keyOf(const AddrPort& source, const AddrPort& destination);

  uint16_t portIndex_ = kFirstPort;
  mutable std::shared_mutex addrAccess_;
  std::unordered_map<Key, uint16_t, KeyHash> addrMap_;
  mutable std::shared_mutex portAccess_;
  std::vector<std::optional<TCPSession>> portMap_;
  size_t inUse_ = 0;
};

}  // namespace tunstack
