// Addresses: an IP, an IP with a port, and the "host:port" texts of configurations.
//
//   auto ap = ParseAddrPort("[::1]:53");          // Result<AddrPort>
//   auto [host, port] = *SplitHostPort("example.org:443");
//   JoinHostPort("::1", "80") == "[::1]:80";
#pragma once

#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>

#include "core/common/errors/errors.hpp"

namespace core::common::net {

using IP = boost::asio::ip::address;
using IPv4 = boost::asio::ip::address_v4;
using IPv6 = boost::asio::ip::address_v6;

// An IPv4-mapped IPv6 address turned into its IPv4 form; any other address unchanged.
IP Unmap(const IP& ip);
// Dotted IPv4 or textual IPv6 (no brackets, no zone); fails with `ParseAddr("x"): unable to parse IP`.
Result<IP> ParseIP(std::string_view s);
// The text of ip, as ip.to_string() gives it; IPv4 without going through the C formatter, as
// every connection's address is turned into text.
std::string IPString(const IP& ip);

struct AddrPort {
  IP addr;
  uint16_t port = 0;

  // "1.2.3.4:80", "[::1]:80".
  std::string String() const;
  boost::asio::ip::tcp::endpoint Tcp() const { return {addr, port}; }
  boost::asio::ip::udp::endpoint Udp() const { return {addr, port}; }
  static AddrPort From(const boost::asio::ip::tcp::endpoint& e) { return {e.address(), e.port()}; }
  static AddrPort From(const boost::asio::ip::udp::endpoint& e) { return {e.address(), e.port()}; }
  friend bool operator==(const AddrPort&, const AddrPort&) = default;
};

// "1.2.3.4:80" or "[::1]:80": an IP literal (IPv6 in brackets, IPv4 without) and a decimal port.
Result<AddrPort> ParseAddrPort(std::string_view s);

// What LocalAddr/RemoteAddr of a connection report, as Go's net.Addr does: the network
// name and, for sockets, the address and port.
struct Addr {
  std::string network;         // "tcp", "udp", "pipe", …
  std::optional<AddrPort> ip;  // present for IP sockets
  std::string text;            // shown when ip is absent

  std::string Network() const { return network; }
  std::string String() const { return ip ? ip->String() : text; }
  friend bool operator==(const Addr&, const Addr&) = default;
};

// Identities of the two commonest SplitHostPort failures.
extern const Error ErrMissingPort;    // "missing port in address"
extern const Error ErrTooManyColons;  // "too many colons in address"

// "host:port" split; the host loses its brackets. Fails with "address X: missing port in
// address" and the other texts of the usual splitter ("too many colons in address",
// "missing ']' in address", "unexpected '[' in address", "unexpected ']' in address").
Result<std::pair<std::string, std::string>> SplitHostPort(std::string_view hostport);
// host and port joined by a colon, the host in brackets when it holds a colon.
std::string JoinHostPort(std::string_view host, std::string_view port);

}  // namespace core::common::net
