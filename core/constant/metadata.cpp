/*
 * Gives the connection record its texts, its JSON form and the address used for UDP, and reads
 * inbound type names. The display methods build on one another: RemoteAddress uses String, and
 * SourceDetail extends SourceAddress. Pure is applied to a record before dialling and decides
 * whether the outbound sees the host or only the address.
 */
#include "core/constant/metadata.hpp"

#include <array>
#include <charconv>

#include "core/common/format/format.hpp"
#include "core/common/net/addr.hpp"

namespace core::constant {

using common::utils::TextOf;

std::string_view NetWorkSpec::Text(int v) {
  switch (v) {
    // ALLNet has no case of its own; it shares the default with out-of-range numbers such as 7.
    case TCP:
      return "tcp";
    case UDP:
      return "udp";
    default:
      return "all";
  }
}

namespace {

constexpr int kFirstType = TypeSpec::HTTP;
// The two arrays run in parallel, and index i in both stands for type 3 + i: index 3 is "Socks5"
// here, "SOCKS5" below, and number 6. A new type must go at the same position in both.
constexpr std::array<std::string_view, 12> kTypeTexts{"HTTP",  "HTTPS",  "Socks4", "Socks5", "ShadowSocks", "Vmess",
                                                      "Redir", "TProxy", "Tunnel", "Tun",    "Tuic",        "Inner"};
constexpr std::array<std::string_view, 12> kTypeNames{"HTTP",  "HTTPS",  "SOCKS4", "SOCKS5", "SHADOWSOCKS", "VMESS",
                                                      "REDIR", "TPROXY", "TUNNEL", "TUN",    "TUIC",        "INNER"};

// The text of an optional address; "<nil>" when absent.
std::string ipText(const std::optional<net::IP>& ip) { return ip ? net::IPString(*ip) : "<nil>"; }
// The text of an optional address for JSON; "" when absent.
std::string ipJSON(const std::optional<net::IP>& ip) { return ip ? net::IPString(*ip) : std::string(); }

}  // namespace

std::string_view TypeSpec::Text(int v) { return TextOf(kTypeTexts, v, "Unknown", kFirstType); }

Result<Type> ParseType(std::string_view name) {
  for (size_t i = 0; i < kTypeNames.size(); ++i) {
    if (kTypeNames[i] == name) return Type(kFirstType + static_cast<int>(i));
  }
  return Fail(Errorf("unknown type: %s", name));
}

std::string Metadata::String() const {
  if (!Host.empty()) return Host;
  return ipText(DstIP);
}

std::string Metadata::RemoteAddress() const { return net::JoinHostPort(String(), DstPort); }

std::string Metadata::SourceAddress() const { return net::JoinHostPort(ipText(SrcIP), SrcPort); }

std::string Metadata::SourceDetail() const {
  if (Type == Type::INNER) return std::string(innerSourceName);
  // The case with both fields comes first; if the uid test ran earlier, a known process name would
  // be dropped.
  if (!Process.empty() && Uid != 0) return Sprintf("%s(%s, uid=%d)", SourceAddress(), Process, Uid);
  if (Uid != 0) return Sprintf("%s(uid=%d)", SourceAddress(), Uid);
  if (!Process.empty()) return Sprintf("%s(%s)", SourceAddress(), Process);
  return SourceAddress();
}

int Metadata::AddrType() const {
  // The test for a missing address also protects the dereference on the next line.
  if (!Host.empty() || !DstIP) return AtypDomainName;
  return DstIP->is_v4() ? AtypIPv4 : AtypIPv6;
}

std::optional<net::AddrPort> Metadata::UDPAddr() const {
  if (NetWork != NetWork::UDP || !DstIP) return std::nullopt;
  uint16_t port = 0;
  const char* end = DstPort.data() + DstPort.size();
  auto [ptr, ec] = std::from_chars(DstPort.data(), end, port);
  // from_chars stops at the first character that is not a digit, so "12a" parses as 12 and only
  // the end check rejects it; "65536" fails through ec. Either way the address is still returned,
  // with port 0.
  if (ec != std::errc() || ptr != end) port = 0;
  // A fresh address from the bytes alone: an IPv6 zone is not carried over.
  net::IP addr = DstIP->is_v4() ? net::IP(DstIP->to_v4()) : net::IP(net::IPv6(DstIP->to_v6().to_bytes()));
  return net::AddrPort{addr, port};
}

boost::json::object Metadata::MarshalJSON() const {
  boost::json::object o;
  // A Boost.JSON object keeps insertion order, so the order of these statements is the order of
  // the output.
  o["network"] = NetWork.MarshalJSON();
  o["type"] = Type.MarshalJSON();
  o["sourceIP"] = ipJSON(SrcIP);
  o["destinationIP"] = ipJSON(DstIP);
  o["sourcePort"] = SrcPort;
  o["destinationPort"] = DstPort;
  o["inboundIP"] = ipJSON(InIP);
  o["inboundPort"] = InPort;
  o["inboundName"] = InName;
  o["host"] = Host;
  o["dnsMode"] = DNSMode.MarshalJSON();
  o["uid"] = Uid;
  o["process"] = Process;
  o["processPath"] = ProcessPath;
  o["specialProxy"] = SpecialProxy;
  o["specialRules"] = SpecialRules;
  o["remoteDestination"] = RemoteDst;
  o["sniffHost"] = SniffHost;
  return o;
}

void tag_invoke(boost::json::value_from_tag, boost::json::value& jv, const Metadata& m) { jv = m.MarshalJSON(); }

MetadataPtr Pure(const MetadataPtr& m) {
  // A null m fails the first test and is returned as null. When no copy is made the caller shares
  // the original record, so writing to the result would change it.
  if (m && (m->DNSMode == DNSMode::Mapping || m->DNSMode == DNSMode::Hosts) && m->DstIP) {
    auto copy = std::make_shared<Metadata>(*m);
    copy->Host.clear();
    return copy;
  }
  return m;
}

}  // namespace core::constant
