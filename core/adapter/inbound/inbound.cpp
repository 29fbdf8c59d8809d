/*
 * Builds the metadata record for an accepted connection or packet and pairs the two into a unit of
 * work. The target is parsed first, from a SOCKS address or an HTTP request; finish then adds
 * network, type, the listener's additions and the socket addresses. NewInner fills its record by
 * itself, since such a connection has no client. Parsing reports no errors: what cannot be read
 * stays unset in the record, and the unit is built all the same.
 */
#include "core/adapter/inbound/inbound.hpp"

#include <cctype>

#include <boost/url/parse.hpp>

#include "core/common/nnip/nnip.hpp"
#include "core/context/context.hpp"

namespace core::adapter::inbound {

namespace socks5 = transport::socks5;

// The closure owns the name and copies it on each Apply, so one Addition can stamp many records.
Addition WithInName(std::string name) {
  return Addition([name = std::move(name)](Metadata& m) { m.InName = name; });
}
Addition WithSpecialRules(std::string name) {
  return Addition([name = std::move(name)](Metadata& m) { m.SpecialRules = name; });
}
Addition WithSpecialProxy(std::string name) {
  return Addition([name = std::move(name)](Metadata& m) { m.SpecialProxy = name; });
}

namespace {

// The result points into the caller's characters and must not outlive them. A name made of dots
// alone becomes empty.
std::string_view trimTrailingDots(std::string_view s) {
  while (!s.empty() && s.back() == '.') s.remove_suffix(1);
  return s;
}

// Letters, digits, "-", "_" and ".": what a client may name as a host. Anything else (CR, LF,
// spaces, "@", "/", control bytes) would change what the name means once it is written into an
// upstream request, so such a target is refused: its metadata names no host and is not valid.
std::string clientHost(std::string_view host) {
  // Dots go first, so "example.com..." passes as "example.com"; dots inside the name stay.
  host = trimTrailingDots(host);
  for (unsigned char c : host) {
    // The unsigned char keeps the argument of isalnum in its valid range, and the 0x80 test keeps
    // out letters that a locale might add. One bad byte refuses the whole name instead of being
    // cut out, which would yield a different host.
    if (!(std::isalnum(c) && c < 0x80) && c != '-' && c != '_' && c != '.') return {};
  }
  return std::string(host);
}

// Network, type and additions in that order, then the client's and the inbound's addresses.
MetadataPtr finish(Metadata m, constant::NetWork network, constant::Type type, const Additions& additions,
                   const std::optional<net::Addr>& source, const std::optional<net::Addr>& inbound) {
  m.NetWork = network;
  m.Type = type;
  // Additions run in list order, so the later of two that set the same field wins. The addresses
  // come afterwards and, when they parse, overwrite whatever an addition put in SrcIP or InIP.
  for (const auto& a : additions) a.Apply(m);
  if (source) {
    // An address that does not parse, such as that of an in-memory pipe, leaves its fields unset.
    if (auto ip = parseAddr(*source)) {
      m.SrcIP = ip->first;
      m.SrcPort = ip->second;
    }
  }
  if (inbound) {
    if (auto ip = parseAddr(*inbound)) {
      m.InIP = ip->first;
      m.InPort = ip->second;
    }
  }
  return std::make_shared<Metadata>(std::move(m));
}

}  // namespace

// The bytes are the type, the address and a two-byte port. Each case checks the length before it
// indexes, so a short target sets nothing.
Metadata parseSocksAddr(socks5::AddrView target) {
  Metadata m;
  auto b = target.Bytes();
  // The port is big-endian: bytes 1 and 187 give 1 * 256 + 187 = 443.
  auto port = [&](size_t at) { return std::to_string(static_cast<unsigned>(b[at] << 8 | b[at + 1])); };
  switch (target.Type()) {
    case socks5::AtypIPv4:
      // One type byte, four address bytes and two port bytes make 7.
      if (b.size() < 7) break;
      m.DstIP = common::nnip::IpToAddr(b.subspan(1, 4));
      m.DstPort = port(5);
      break;
    case socks5::AtypDomainName: {
      // Type, length byte, n name bytes and two port bytes make n + 4. The first test has to come
      // before b[1] is read.
      if (b.size() < 2 || b.size() < size_t{b[1]} + 4) break;
      size_t n = b[1];
      m.Host = clientHost(std::string_view(reinterpret_cast<const char*>(b.data() + 2), n));
      m.DstPort = port(2 + n);
      break;
    }
    case socks5::AtypIPv6:
      // One type byte, sixteen address bytes and two port bytes make 19.
      if (b.size() < 19) break;
      m.DstIP = common::nnip::IpToAddr(b.subspan(1, 16));  // an IPv4-mapped address becomes IPv4
      m.DstPort = port(17);
      break;
    default:
      break;
  }
  return m;
}

Metadata parseHTTPAddr(const HTTPRequest& request) {
  Metadata m;
  std::string_view target(request.target().data(), request.target().size());
  std::string host, port;
  if (request.method() == boost::beast::http::verb::connect) {
    // Authority form: host and port alone.
    if (auto hp = net::SplitHostPort(target)) {
      host = hp->first;
      port = hp->second;
    } else {
      // Without a port to split off, the whole target is taken as the host and the port falls to
      // the default below.
      host = target;
    }
  } else if (auto u = boost::urls::parse_uri_reference(target)) {
    // host_address() undoes percent-encoding, so an escaped CR LF in the URL reaches clientHost as
    // the real bytes and is refused there.
    host = u->host_address();
    port = u->port();
  }
  // Brackets remain when a CONNECT target has no port: "[::1]" becomes "::1", which ParseIP can
  // read.
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  if (port.empty()) port = "80";
  m.DstPort = port;
  // An IP skips clientHost, which would refuse the colons of IPv6. Unlike parseSocksAddr, this
  // sets Host as well as DstIP.
  if (auto ip = net::ParseIP(host)) {
    m.Host = host;
    m.DstIP = *ip;
  } else {
    m.Host = clientHost(host);
  }
  return m;
}

// A ready IP and port win; otherwise the text form is split and parsed. Nothing is resolved, so a
// host name in the text is an error.
Result<std::pair<net::IP, std::string>> parseAddr(const net::Addr& addr) {
  if (!addr.ip && addr.text.empty() && addr.network.empty()) return Fail("nil addr");
  if (addr.ip) return std::pair{addr.ip->addr, std::to_string(addr.ip->port)};
  auto hp = net::SplitHostPort(addr.String());
  if (!hp) return Fail(hp.error());
  auto ip = net::ParseIP(hp->first);
  if (!ip) return Fail(ip.error());
  return std::pair{*ip, hp->second};
}

ConnContextPtr NewSocket(socks5::AddrView target, net::ConnPtr conn, constant::Type type, const Additions& additions) {
  // Both addresses are read here, before conn is moved into the context below.
  auto m =
      finish(parseSocksAddr(target), constant::NetWork::TCP, type, additions, conn->RemoteAddr(), conn->LocalAddr());
  return context::NewConnContext(std::move(conn), std::move(m));
}

// The client's address comes from the caller instead of conn, whose remote address is not
// consulted.
ConnContextPtr NewHTTP(socks5::AddrView target, const net::Addr& source, net::ConnPtr conn,
                       const Additions& additions) {
  auto m = finish(parseSocksAddr(target), constant::NetWork::TCP, constant::Type::HTTP, additions, source,
                  conn->LocalAddr());
  return context::NewConnContext(std::move(conn), std::move(m));
}

ConnContextPtr NewHTTPS(const HTTPRequest& request, net::ConnPtr conn, const Additions& additions) {
  auto m = finish(parseHTTPAddr(request), constant::NetWork::TCP, constant::Type::HTTPS, additions, conn->RemoteAddr(),
                  conn->LocalAddr());
  return context::NewConnContext(std::move(conn), std::move(m));
}

PacketAdapterPtr NewPacket(socks5::AddrView target, std::shared_ptr<constant::UDPPacket> packet, constant::Type type,
                           const Additions& additions) {
  std::optional<net::Addr> in;
  // InAddr is an optional interface of a packet; without it InIP and InPort stay unset.
  if (auto* withIn = dynamic_cast<const constant::UDPPacketInAddr*>(packet.get())) in = withIn->InAddr();
  // The packet's LocalAddr() is recorded as the source of the traffic.
  auto m = finish(parseSocksAddr(target), constant::NetWork::UDP, type, additions, packet->LocalAddr(), in);
  return std::make_shared<PacketAdapter>(std::move(packet), std::move(m));
}

ConnContextPtr NewInner(net::ConnPtr conn, std::string_view dst, std::string_view host) {
  Metadata m;
  m.Type = constant::Type::INNER;
  m.DNSMode = constant::DNSMode::Normal;
  m.Host = std::string(host);
  m.Process = std::string(constant::innerSourceName);
  if (auto hp = net::SplitHostPort(dst)) {
    m.DstPort = hp->second;
    // With a host name given, the IP in dst is dropped and dst supplies the port alone. A dst that
    // does not split leaves the port empty.
    if (host.empty()) {
      if (auto ip = net::ParseIP(hp->first)) m.DstIP = *ip;
    }
  }
  return context::NewConnContext(std::move(conn), std::make_shared<Metadata>(std::move(m)));
}

}  // namespace core::adapter::inbound
