/*
 * Parses and prints IP addresses and splits and joins "host:port" texts. ParseAddrPort accepts
 * only IP literals and relies on ParseIP for the address, while SplitHostPort works on the text
 * alone and checks neither the host nor the port. Both cut at the last colon, as an IPv6 host
 * holds colons itself. AddrPort::String goes the other way, through IPString and JoinHostPort.
 */
#include "core/common/net/addr.hpp"

#include <charconv>

#include "core/common/format/format.hpp"

namespace core::common::net {

const Error ErrMissingPort = Error::Sentinel("missing port in address");
const Error ErrTooManyColons = Error::Sentinel("too many colons in address");

IP Unmap(const IP& ip) {
  // The mapped check must come first, because Asio's conversion throws for an IPv6 address that is
  // not v4-mapped.
  if (ip.is_v6() && ip.to_v6().is_v4_mapped()) {
    return boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, ip.to_v6());
  }
  return ip;
}

Result<IP> ParseIP(std::string_view s) {
  boost::system::error_code ec;
  // Only the address forms themselves: no surrounding space, no brackets, no zone index.
  bool plain = !s.empty() && s.find_first_of(" \t[]%") == std::string_view::npos;
  // Only one of the two forms is tried: Asio's own guess tries IPv6 first, also for IPv4.
  IP ip;
  if (plain) {
    const std::string text(s);
    if (s.find(':') == std::string_view::npos) {
      ip = boost::asio::ip::make_address_v4(text, ec);
    } else {
      ip = boost::asio::ip::make_address_v6(text, ec);
    }
  }
  // plain is tested as well as ec, since a text refused by the character check never reaches Asio
  // and leaves ec clear.
  if (!plain || ec) return Fail(Sprintf("ParseAddr(%q): unable to parse IP", s));
  return ip;
}

std::string IPString(const IP& ip) {
  if (!ip.is_v4()) return ip.to_string();
  const auto b = ip.to_v4().to_bytes();
  char text[16];
  char* at = text;
  for (size_t i = 0; i < b.size(); ++i) {
    if (i) *at++ = '.';
    at = std::to_chars(at, text + sizeof text, b[i]).ptr;
  }
  return std::string(text, at);
}

std::string AddrPort::String() const {
  std::string host = IPString(addr);
  return JoinHostPort(host, std::to_string(port));
}

Result<AddrPort> ParseAddrPort(std::string_view s) {
  auto colon = s.rfind(':');
  if (colon == std::string_view::npos) return Fail("not an ip:port");
  std::string_view ip = s.substr(0, colon);
  std::string_view port = s.substr(colon + 1);
  if (port.empty()) return Fail("no port");
  bool bracketed = false;
  if (!ip.empty() && ip.front() == '[') {
    if (ip.size() < 2 || ip.back() != ']') return Fail("missing ]");
    ip = ip.substr(1, ip.size() - 2);
    bracketed = true;
  }
  uint16_t p = 0;
  auto [end, perr] = std::from_chars(port.data(), port.data() + port.size(), p, 10);
  // The uint16_t target makes 65536 a range error, a minus sign does not parse, and the end check
  // refuses trailing characters as in "80x".
  if (perr != std::errc() || end != port.data() + port.size()) {
    return Fail(Sprintf("invalid port %q parsing %q", port, s));
  }
  auto addr = ParseIP(ip);
  if (!addr) return Fail(addr.error());
  // Brackets can be judged only now that the address family is known. "::1:80" was cut into "::1"
  // and 80 and is refused here for lacking them.
  if (bracketed && addr->is_v4()) {
    return Fail(Sprintf("invalid ip:port %q, square brackets can only be used with IPv6 addresses", s));
  }
  if (!bracketed && addr->is_v6()) {
    return Fail(Sprintf("invalid ip:port %q, IPv6 addresses must be surrounded by square brackets", s));
  }
  return AddrPort{*addr, p};
}

namespace {
// Wraps why instead of copying its text, so callers can still compare the result with
// ErrMissingPort or ErrTooManyColons.
std::unexpected<Error> addrError(std::string_view addr, const Error& why) {
  return Fail(Wrap(why, "address " + std::string(addr)));
}
std::unexpected<Error> addrError(std::string_view addr, std::string_view why) {
  return Fail("address " + std::string(addr) + ": " + std::string(why));
}
}  // namespace

Result<std::pair<std::string, std::string>> SplitHostPort(std::string_view hostport) {
  // The port starts after the last colon.
  auto i = hostport.rfind(':');
  if (i == std::string_view::npos) return addrError(hostport, ErrMissingPort);
  std::string_view host;
  size_t j = 0, k = 0;  // no '[' before j, no ']' before k
  // front() needs a non-empty text, which the colon found above guarantees.
  if (hostport.front() == '[') {
    // The first ']' must sit just before the last ':'.
    auto end = hostport.find(']');
    if (end == std::string_view::npos) return addrError(hostport, "missing ']' in address");
    // In "[::1]" the last colon lies inside the brackets, so the search above found one although
    // there is no port.
    if (end + 1 == hostport.size()) return addrError(hostport, ErrMissingPort);
    if (end + 1 != i) {
      if (hostport[end + 1] == ':') return addrError(hostport, ErrTooManyColons);
      return addrError(hostport, ErrMissingPort);
    }
    // For "[::1]:53", end is 4 and the host is the 3 characters from index 1. The bracket searches
    // below then start at 1 and 5, past the legitimate pair.
    host = hostport.substr(1, end - 1);
    j = 1;
    k = end + 1;
  } else {
    host = hostport.substr(0, i);
    if (host.find(':') != std::string_view::npos) return addrError(hostport, ErrTooManyColons);
  }
  if (hostport.find('[', j) != std::string_view::npos) return addrError(hostport, "unexpected '[' in address");
  if (hostport.find(']', k) != std::string_view::npos) return addrError(hostport, "unexpected ']' in address");
  return std::pair{std::string(host), std::string(hostport.substr(i + 1))};
}

// The host must come without brackets: "[::1]" holds colons and would be bracketed a second time.
std::string JoinHostPort(std::string_view host, std::string_view port) {
  std::string out;
  if (host.find(':') != std::string_view::npos) {
    out.reserve(host.size() + port.size() + 3);
    out.append("[").append(host).append("]:").append(port);
  } else {
    out.reserve(host.size() + port.size() + 1);
    out.append(host).append(":").append(port);
  }
  return out;
}

}  // namespace core::common::net
