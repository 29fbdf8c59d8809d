/*
 * Two tables mirror each other: addrMap_ leads from the address bytes of a connection to its port,
 * portMap_ from the port to its session, and inUse_ counts the filled slots. Lookup fills both,
 * Done only marks the slot, Revoke clears both. A path that needs both locks takes addrAccess_
 * before portAccess_; the reverse order could deadlock with Lookup.
 */
#include "tunstack/tcpnat.hpp"

#include <cstring>
#include <mutex>
#include <string_view>

namespace tunstack {

const core::Error ErrNoFreePort = core::Error::Sentinel("tcp nat: no free port");

namespace {

// Writes exactly 18 bytes: 16 of address, then the port, high byte first (443 becomes 0x01 0xBB).
// IPv4 fills the last 4 address bytes; the 12 before must be zeroed, since the key is hashed and
// compared whole.
void putAddr(uint8_t* out, const AddrPort& a) {
  if (a.addr.is_v4()) {
    const auto b = a.addr.to_v4().to_bytes();
    std::memset(out, 0, 12);
    std::memcpy(out + 12, b.data(), 4);
  } else {
    const auto b = a.addr.to_v6().to_bytes();
    std::memcpy(out, b.data(), 16);
  }
  out[16] = static_cast<uint8_t>(a.port >> 8);
  out[17] = static_cast<uint8_t>(a.port);
}

bool same(const AddrPort& a, const AddrPort& b) { return a.addr == b.addr && a.port == b.port; }

}  // namespace

// One slot for each uint16_t value, so any port can index portMap_ without a range check.
TCPNat::TCPNat() : portMap_(65536) {}

size_t TCPNat::KeyHash::operator()(const Key& k) const {
  return std::hash<std::string_view>{}(std::string_view(reinterpret_cast<const char*>(k.data()), k.size()));
}

TCPNat::Key TCPNat::keyOf(const AddrPort& source, const AddrPort& destination) {
  Key k;
  putAddr(k.data(), source);
  putAddr(k.data() + 18, destination);
  return k;
}

Result<uint16_t> TCPNat::Lookup(const AddrPort& source, const AddrPort& destination, bool syn) {
  const Key key = keyOf(source, destination);
  {
    std::shared_lock l(addrAccess_);
    if (auto it = addrMap_.find(key); it != addrMap_.end()) {
      if (!syn) return it->second;
      std::shared_lock p(portAccess_);
      if (!portMap_[it->second]->Done) return it->second;
    }
  }
  uint16_t port = 0;
  {
    std::unique_lock l(addrAccess_);
    std::unique_lock p(portAccess_);
    // Searched again because another thread may have added the pair between the two locks; without
    // this, one connection could get two ports.
    if (auto it = addrMap_.find(key); it != addrMap_.end()) {
      if (!syn || !portMap_[it->second]->Done) return it->second;
      // A new connection on the addresses of one that is over: the old port keeps serving
      // the old connection's late segments until it is revoked.
      addrMap_.erase(it);
    }
    constexpr size_t kPorts = 65536 - kFirstPort;
    if (inUse_ >= kPorts) return core::common::errors::Fail(ErrNoFreePort);
    // The next port whose earlier connection is gone; one exists, since not all are in use.
    for (;;) {
      const uint16_t candidate = portIndex_;
      // Wraps by hand: adding 1 to 65535 would give 0, below kFirstPort.
      portIndex_ = portIndex_ == 65535 ? kFirstPort : static_cast<uint16_t>(portIndex_ + 1);
      if (!portMap_[candidate]) {
        port = candidate;
        break;
      }
    }
    portMap_[port] = TCPSession{source, destination};
    ++inUse_;
    addrMap_.emplace(key, port);
  }
  return port;
}

void TCPNat::Done(uint16_t port) {
  std::unique_lock p(portAccess_);
  if (auto& slot = portMap_[port]) slot->Done = true;
}

std::optional<TCPSession> TCPNat::LookupBack(uint16_t port) const {
  std::shared_lock l(portAccess_);
  return portMap_[port];
}

void TCPNat::Revoke(uint16_t port, const TCPSession& session) {
  std::unique_lock l(addrAccess_);
  const Key key = keyOf(session.Source, session.Destination);
  // After an address reuse the key may already lead to a newer port, whose entry must stay.
  if (auto it = addrMap_.find(key); it != addrMap_.end() && it->second == port) addrMap_.erase(it);
  std::unique_lock p(portAccess_);
  auto& slot = portMap_[port];
  // The port may have gone to another connection since, or be empty already; inUse_ drops only
  // when a session is really removed.
  if (slot && same(slot->Source, session.Source) && same(slot->Destination, session.Destination)) {
    slot.reset();
    --inUse_;
  }
}

size_t TCPNat::InUse() const {
  std::shared_lock l(portAccess_);
  return inUse_;
}

}  // namespace tunstack
