/*
 * Turns IP addresses and their raw bytes into 128-bit numbers and back, most significant byte
 * first, with v6 telling the two families apart.
 */
#include "core/component/fakeip/addr.hpp"

namespace core::component::fakeip {

Addr Addr::From(const common::net::IP& ip) {
  Addr a;
  if (ip.is_v4()) {
    a.v = ip.to_v4().to_uint();
    return a;
  }
  a.v6 = true;
  for (auto b : ip.to_v6().to_bytes()) a.v = a.v << 8 | b;
  return a;
}

std::optional<Addr> Addr::FromBytes(std::string_view b) {
  if (b.size() != 4 && b.size() != 16) return std::nullopt;
  Addr a;
  a.v6 = b.size() == 16;
  // Where char is signed, a byte such as 0xc6 would be sign-extended and set every bit above it;
  // the cast prevents that.
  for (char c : b) a.v = a.v << 8 | static_cast<unsigned char>(c);
  return a;
}

common::net::IP Addr::ToIP() const {
  if (!v6) return common::net::IPv4(static_cast<uint32_t>(v));
  common::net::IPv6::bytes_type bytes;
  auto x = v;
  // Runs from the last byte to the first, as the lowest 8 bits come off first.
  for (size_t i = bytes.size(); i-- > 0;) {
    bytes[i] = static_cast<unsigned char>(x & 0xff);
    x >>= 8;
  }
  return common::net::IPv6(bytes);
}

std::string Addr::Bytes() const {
  const size_t n = v6 ? 16 : 4;
  std::string out(n, '\0');
  auto x = v;
  for (size_t i = n; i-- > 0;) {
    out[i] = static_cast<char>(x & 0xff);
    x >>= 8;
  }
  return out;
}

}  // namespace core::component::fakeip
