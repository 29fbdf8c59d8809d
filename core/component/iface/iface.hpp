// The machine's network interfaces by name, read from the system at most once per 20 seconds.
//
//   auto ifc = ResolveInterface("eth0");              // Result<InterfacePtr>
//   if (ifc) bindToIndex((*ifc)->Index);
//   auto src = (*ifc)->PickIPv4Addr(std::nullopt);    // the interface's own IPv4 address
//   FlushCache();                                      // the next lookup reads the system again
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/common/errors/errors.hpp"
#include "core/common/net/addr.hpp"
#include "core/common/nnip/nnip.hpp"

namespace core::component::iface {

namespace net = common::net;
using common::nnip::Prefix;

extern const Error ErrIfaceNotFound;  // "interface not found"
extern const Error ErrAddrNotFound;   // "addr not found"

struct Interface {
  int Index = 0;
  std::string Name;
  std::vector<Prefix> Addrs;          // with their prefix lengths, in the system's order
  std::vector<uint8_t> HardwareAddr;  // empty when the interface has none

  // An IPv4 address of the interface: with a destination, the first prefix that contains it;
  // otherwise (or when none does) the first one that is not link-local. "addr not found" when
  // the interface has no IPv4 address to offer.
  Result<Prefix> PickIPv4Addr(const std::optional<net::IP>& destination) const;
  // The same over the IPv6 addresses, IPv4-mapped ones included.
  Result<Prefix> PickIPv6Addr(const std::optional<net::IP>& destination) const;
};
using InterfacePtr = std::shared_ptr<const Interface>;
struct NameHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
};
// Looked up by a name view, so a lookup allocates nothing.
using InterfaceMap = std::unordered_map<std::string, InterfacePtr, NameHash, std::equal_to<>>;

// The interface with exactly this name (case matters). "interface not found" when the table
// has no such name; the refresh's error when the system's list could not be read (served, like
// a table, until the 20-second window of that refresh ends). Records are shared: read only.
Result<InterfacePtr> ResolveInterface(std::string_view name);

// Forgets the stored table so that the next ResolveInterface reads the system's table.
void FlushCache();

// An address and its netmask as the system gives them, as a prefix: the length is the number
// of leading one bits of the mask (0 when the mask is not ones followed by zeros); with a
// canonical 4-byte mask an IPv4-mapped address becomes plain IPv4; a length beyond the address
// makes the prefix invalid (bits -1); an address that is not 4 or 16 bytes gives no address.
Prefix prefixFromMask(std::span<const uint8_t> addr, std::span<const uint8_t> mask);

// Whether the prefix covers ip; families must agree (an IPv4-mapped address is IPv6 here).
bool prefixContains(const Prefix& p, const net::IP& ip);

// Reads the system's interfaces (the platform file, iface_linux.cpp here).
Result<InterfaceMap> readInterfaces();

}  // namespace core::component::iface
