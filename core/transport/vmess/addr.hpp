// The destination form of VMess and Mux.Cool (and VLESS): the port first, then a type byte
// (1 IPv4, 2 domain name, 3 IPv6) and the address. The core carries destinations in SOCKS
// form (socks5::Addr); these convert between the two without allocating.
//
//   uint8_t out[MaxPortAddrLen];
//   size_t n = PutPortAddr(out, *socks5::ParseAddr("example.com:443"));   // 01bb 02 0b "example.com"
//   auto [addr, used] = *ParsePortAddr(std::span(out, n));
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>

#include "core/transport/socks5/socks5.hpp"

namespace core::transport::vmess {

namespace socks5 = transport::socks5;

inline constexpr uint8_t AddrTypeIPv4 = 1;
inline constexpr uint8_t AddrTypeDomain = 2;
inline constexpr uint8_t AddrTypeIPv6 = 3;

// Port, type, length byte and 255 name bytes.
inline constexpr size_t MaxPortAddrLen = 2 + 1 + 1 + 255;

// The encoded length of a SOCKS-form address; 0 for an empty or unknown one.
size_t PortAddrLen(socks5::AddrView a);
// Writes the address at the front of out (at least PortAddrLen(a) bytes) and returns how many
// bytes it took; 0 (nothing written) for an empty or unknown address or too small an out.
size_t PutPortAddr(std::span<uint8_t> out, socks5::AddrView a);
// Reads an address from the front of b: the SOCKS form and the bytes it took. Nothing for an
// unknown type, an empty domain name or too few bytes.
std::optional<std::pair<socks5::Addr, size_t>> ParsePortAddr(std::span<const uint8_t> b);

}  // namespace core::transport::vmess
