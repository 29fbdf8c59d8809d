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

}  // namespace core::common::nnip
