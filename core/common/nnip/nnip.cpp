#include "core/common/nnip/nnip.hpp"

#include <algorithm>
#include <array>

namespace core::common::nnip {

std::optional<IP> IpToAddr(std::span<const uint8_t> ip) {
  if (ip.size() == 4) {
    net::IPv4::bytes_type b;
    std::copy(ip.begin(), ip.end(), b.begin());
    return IP(net::IPv4(b));
  }
  if (ip.size() == 16) {
    net::IPv6::bytes_type b;
    std::copy(ip.begin(), ip.end(), b.begin());
    net::IPv6 v6(b);
    if (v6.is_v4_mapped()) return IP(boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, v6));
    return IP(v6);
  }
  return std::nullopt;
}

std::optional<IP> UnMasked(const Prefix& p) {
  if (!p.addr || p.bits < 0) return std::nullopt;
  const bool v4 = p.addr->is_v4();
  if (p.bits > (v4 ? 32 : 128)) return std::nullopt;

  // Work on the 16-byte form so that both families share one loop.
  net::IPv6::bytes_type b =
      v4 ? boost::asio::ip::make_address_v6(boost::asio::ip::v4_mapped, p.addr->to_v4()).to_bytes()
         : p.addr->to_v6().to_bytes();
  const int fixed = v4 ? p.bits + 96 : p.bits;
  for (int bit = fixed; bit < 128; ++bit) b[bit / 8] |= static_cast<uint8_t>(0x80u >> (bit % 8));

  if (v4) return IpToAddr(std::span<const uint8_t>(b.data() + 12, 4));
  return IP(net::IPv6(b));
}

bool Contains(const Prefix& p, const IP& ip) {
  if (!p.addr || p.bits < 0 || p.addr->is_v4() != ip.is_v4()) return false;
  std::array<uint8_t, 16> a{}, b{};
  size_t len;
  if (ip.is_v4()) {
    const auto x = p.addr->to_v4().to_bytes(), y = ip.to_v4().to_bytes();
    std::copy(x.begin(), x.end(), a.begin());
    std::copy(y.begin(), y.end(), b.begin());
    len = 4;
  } else {
    a = p.addr->to_v6().to_bytes();
    b = ip.to_v6().to_bytes();
    len = 16;
  }
  int bits = p.bits;
  for (size_t i = 0; i < len && bits > 0; ++i, bits -= 8) {
    const uint8_t m = bits >= 8 ? 0xff : static_cast<uint8_t>(0xff << (8 - bits));
    if ((a[i] & m) != (b[i] & m)) return false;
  }
  return true;
}

}  // namespace core::common::nnip
