/*
 * Matches addresses by their leading bits (IPCIDR) or trailing bits (IPSuffix). Both factories
 * read the payload through ParsePrefix, and both matches first reduce the source or destination
 * address to IPBytes. A missing address has size 0 and matches nothing, and families are not
 * converted, so an IPv4 rule ignores IPv6 addresses.
 */
#include "core/rules/common/ipcidr.hpp"

#include <charconv>

namespace core::rules::common {

IPBytes BytesOf(const std::optional<kit::net::IP>& ip) {
  IPBytes out;
  if (!ip) return out;
  if (ip->is_v4()) {
    auto b = ip->to_v4().to_bytes();
    std::copy(b.begin(), b.end(), out.b.begin());
    out.size = 4;
  } else {
    auto b = ip->to_v6().to_bytes();
    std::copy(b.begin(), b.end(), out.b.begin());
    out.size = 16;
  }
  return out;
}

bool Prefix::Contains(const IPBytes& a) const {
  if (a.size != addr.size || a.size == 0) return false;
  const int whole = bits / 8, rest = bits % 8;
  for (int i = 0; i < whole; i++) {
    if (a.b[i] != addr.b[i]) return false;
  }
  if (rest == 0) return true;
  // For /20, two whole bytes have been compared and the mask for the third is 0xf0. Both sides are
  // masked because the stored address keeps its host bits.
  const auto mask = static_cast<uint8_t>(0xff << (8 - rest));
  return (a.b[whole] & mask) == (addr.b[whole] & mask);
}

Result<Prefix> ParsePrefix(std::string_view text) {
  size_t slash = text.find('/');
  if (slash == std::string_view::npos) return Fail(errPayload);
  auto ip = kit::net::ParseIP(text.substr(0, slash));
  if (!ip) return Fail(errPayload);
  std::string_view len = text.substr(slash + 1);
  int bits = -1;
  auto [end, ec] = std::from_chars(len.data(), len.data() + len.size(), bits);
  Prefix p{.addr = BytesOf(*ip), .bits = bits, .ip = *ip};
  // bits stays -1 when no number is read. The end test refuses "24x", and the upper limit is 32 or
  // 128 by the address size.
  if (len.empty() || ec != std::errc() || end != len.data() + len.size() || bits < 0 || bits > p.addr.size * 8) {
    return Fail(errPayload);
  }
  return p;
}

std::pair<bool, std::string_view> IPCIDR::Match(const Metadata& m) const {
  return answer(ipnet_.Contains(BytesOf(opt_.isSourceIP ? m.SrcIP : m.DstIP)), adapter_);
}

std::string IPCIDR::Payload() const { return ipnet_.ip.to_string() + "/" + std::to_string(ipnet_.bits); }

std::pair<bool, std::string_view> IPSuffix::Match(const Metadata& m) const {
  IPBytes a = BytesOf(isSourceIP_ ? m.SrcIP : m.DstIP);
  if (a.size == 0 || a.size != ip_.addr.size) return answer(false, adapter_);
  const int n = ip_.bits, whole = n / 8, rest = n % 8;
  for (int i = 0; i < whole; i++) {
    if (a.b[a.size - 1 - i] != ip_.addr.b[a.size - 1 - i]) return answer(false, adapter_);
  }
  if (rest != 0) {
    // Counts from the low end: for length 12 the last byte must match whole, then the mask 0x0f
    // applies to byte 4 - 1 - 1 = 2 of an IPv4 address.
    const auto mask = static_cast<uint8_t>(0xff >> (8 - rest));
    const int at = a.size - 1 - whole;
    if ((a.b[at] & mask) != (ip_.addr.b[at] & mask)) return answer(false, adapter_);
  }
  return answer(true, adapter_);
}

Result<std::shared_ptr<IPCIDR>> NewIPCIDR(std::string_view s, std::string adapter, IPCIDROption o) {
  auto p = ParsePrefix(s);
  if (!p) return Fail(p.error());
  return std::make_shared<IPCIDR>(std::move(*p), std::move(adapter), o);
}

Result<std::shared_ptr<IPSuffix>> NewIPSuffix(std::string_view payload, std::string adapter, bool isSrc,
                                              bool noResolve) {
  auto p = ParsePrefix(payload);
  if (!p) return Fail(p.error());
  // Keeps the payload text itself for Payload(), unlike IPCIDR, which rebuilds it from the parsed
  // parts.
  return std::make_shared<IPSuffix>(std::move(*p), std::string(payload), std::move(adapter), isSrc, noResolve);
}

}  // namespace core::rules::common
