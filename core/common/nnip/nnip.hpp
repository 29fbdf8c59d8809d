// Raw IP bytes and address prefixes.
//
//   IpToAddr(bytes)                          // 4 bytes, 16 bytes (v4-mapped ones become IPv4), else absent
//   UnMasked({ParseIP("198.18.0.0"), 15})    // 198.19.255.255, the last address of the prefix
#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include "core/common/net/addr.hpp"

namespace core::common::nnip {

using net::IP;

// An address prefix: the address and the number of leading bits that are fixed. An absent
// address, a negative length or one beyond the family's width makes it invalid.
struct Prefix {
  std::optional<IP> addr;
  int bits = -1;
};

// The address of 4 or 16 raw bytes; the IPv4-mapped form gives the IPv4 address; any other
// length gives nothing.
std::optional<IP> IpToAddr(std::span<const uint8_t> ip);

// Whether the prefix covers ip; families must agree (an IPv4-mapped address is IPv6 here).
bool Contains(const Prefix& p, const IP& ip);

// The last address of the prefix (every host bit set); nothing for an invalid prefix.
std::optional<IP> UnMasked(const Prefix& p);

}  // namespace core::common::nnip
