// A set of IPv4 and IPv6 address prefixes that answers whether an address lies in any of them.
//
//   IpCidrTrie t;
//   if (auto st = t.AddIpCidrForString("10.0.0.0/25"); !st) log(st.error());
//   t.IsContainForString("10.0.0.127");   // true
//
// IPv4 prefixes are kept one level per byte, IPv6 prefixes one level per 16-bit group, so a
// lookup costs at most 4 or 8 map probes and never allocates. A prefix whose length is not a
// multiple of the group width is stored as every longer prefix of the next multiple that lies
// inside it (a /25 as 128 /32s). IPv4-mapped IPv6 addresses and prefixes belong to the IPv4 tree.
// Filled by one task, then only read (no lock).
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string_view>

#include <boost/unordered/unordered_flat_map.hpp>

#include "core/common/errors/errors.hpp"
#include "core/common/net/addr.hpp"

namespace core::component::trie {

namespace net = common::net;

struct IpCidrNode;
namespace detail {
// A marked node never gets children (nothing below a mark can change an answer), so every
// marked child is the one shared, immutable leaf below: an expanded prefix costs one map slot
// instead of a node of its own. The deleter leaves that leaf alone.
IpCidrNode* markedLeaf();
struct IpCidrNodeDeleter {
  void operator()(IpCidrNode* n) const;
};
}  // namespace detail
using IpCidrNodePtr = std::unique_ptr<IpCidrNode, detail::IpCidrNodeDeleter>;

struct IpCidrNode {
  explicit IpCidrNode(uint32_t max) : maxValue(max) {}

  // A stored prefix ends here: every address whose path passes through is contained.
  bool Mark = false;
  boost::unordered_flat_map<uint32_t, IpCidrNodePtr> child;
  // The largest group value of the tree (255 for IPv4, 65535 for IPv6); children are made with
  // their parent's value.
  uint32_t maxValue;
};

class IpCidrTrie {
 public:
  IpCidrTrie();

  // Parses CIDR text ("10.0.0.0/8", "2001:db8::/32"), clears the host bits and adds it. A text
  // that does not parse fails with "invalid CIDR address: TEXT" and changes nothing.
  Status AddIpCidrForString(std::string_view cidr);
  // Adds the network of ip with prefixLength leading bits. An IPv4-mapped address with a length
  // of 96 or more is stored as the IPv4 prefix of length prefixLength - 96.
  Status AddIpCidr(const net::IP& ip, int prefixLength);

  // True when a stored prefix covers the address, given as 4 or 16 bytes; other lengths: false.
  bool IsContain(std::span<const uint8_t> ip) const;
  bool IsContain(const net::IP& ip) const;
  // False for a text that is no address.
  bool IsContainForString(std::string_view ip) const;

 private:
  IpCidrNodePtr ipv4Trie_;
  IpCidrNodePtr ipv6Trie_;
};

// Parses CIDR notation into its network (host bits cleared) and prefix length. Zones, lengths
// beyond the address and anything but decimal digits after the "/" are refused with
// "invalid CIDR address: TEXT".
Result<std::pair<net::IP, int>> ParseCIDR(std::string_view cidr);

}  // namespace core::component::trie
