/*
 * Converts destinations between the SOCKS order (type, address, port) and the port-first order
 * used here. Both orders take the same number of bytes and keep a domain's length byte in front of
 * its name, so the address moves as one block while the port changes ends and the type byte is
 * mapped.
 */
#include "core/transport/vmess/addr.hpp"

#include <array>
#include <cstring>

namespace core::transport::vmess {

size_t PortAddrLen(socks5::AddrView a) {
  switch (a.Type()) {
    case socks5::AtypIPv4:
      return 2 + 1 + 4;
    case socks5::AtypIPv6:
      return 2 + 1 + 16;
    case socks5::AtypDomainName:
      // Byte 1 is the name's length: example.com gives 2 + 1 + 1 + 11 = 15.
      return a.size() < 4 ? 0 : 2 + 1 + 1 + a.Bytes()[1];
    default:
      return 0;
  }
}

size_t PutPortAddr(std::span<uint8_t> out, socks5::AddrView a) {
  size_t n = PortAddrLen(a);
  if (n == 0 || out.size() < n) return 0;
  auto in = a.Bytes();
  // SOCKS form: type, address, port; ours: port, type, address.
  size_t addrLen = in.size() - 1 - 2;
  out[0] = in[in.size() - 2];
  out[1] = in[in.size() - 1];
  switch (a.Type()) {
    case socks5::AtypIPv4:
      out[2] = AddrTypeIPv4;
      break;
    case socks5::AtypIPv6:
      out[2] = AddrTypeIPv6;
      break;
    default:
      out[2] = AddrTypeDomain;
      break;
  }
  std::memcpy(out.data() + 3, in.data() + 1, addrLen);
  return n;
}

std::optional<std::pair<socks5::Addr, size_t>> ParsePortAddr(std::span<const uint8_t> b) {
  if (b.size() < 3) return std::nullopt;
  size_t addrLen = 0;
  uint8_t socksType = 0;
  switch (b[2]) {
    case AddrTypeIPv4:
      addrLen = 4;
      socksType = socks5::AtypIPv4;
      break;
    case AddrTypeIPv6:
      addrLen = 16;
      socksType = socks5::AtypIPv6;
      break;
    case AddrTypeDomain:
      // The size is checked first because b[3], the name's length, may not have arrived.
      if (b.size() < 4 || b[3] == 0) return std::nullopt;
      addrLen = 1 + size_t{b[3]};
      socksType = socks5::AtypDomainName;
      break;
    default:
      return std::nullopt;
  }
  if (b.size() < 3 + addrLen) return std::nullopt;
  std::array<uint8_t, socks5::MaxAddrLen> s{};
  s[0] = socksType;
  std::memcpy(s.data() + 1, b.data() + 3, addrLen);
  s[1 + addrLen] = b[0];
  s[2 + addrLen] = b[1];
  // The SOCKS form has addrLen + 3 bytes too, but the second value counts input bytes, so the
  // caller knows where its payload starts.
  return std::pair{socks5::Addr(std::span<const uint8_t>(s.data(), addrLen + 3)), 3 + addrLen};
}

}  // namespace core::transport::vmess
