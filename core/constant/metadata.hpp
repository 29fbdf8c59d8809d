// The record of one TCP connection or UDP flow as the core sees it, with the transport and
// inbound enumerations it carries.
//
//   auto m = std::make_shared<Metadata>();
//   m->NetWork = NetWork::TCP; m->Type = Type::SOCKS5; m->Host = "example.org"; m->DstPort = "443";
//   m->RemoteAddress() == "example.org:443";
//   MetadataPtr dial = Pure(m);   // m itself, or a copy without the host (see Pure)
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/json/object.hpp>
#include <boost/json/value_from.hpp>

#include "core/common/errors/errors.hpp"
#include "core/common/net/addr.hpp"
#include "core/common/utils/enumeration.hpp"
#include "core/constant/dns.hpp"

namespace core::constant {

namespace net = common::net;

struct NetWorkSpec {
  enum Value : int { TCP = 0, UDP = 1, ALLNet = 2 };
  static std::string_view Text(int v);
  friend std::string_view EnumText(Value v) { return Text(v); }
  static constexpr bool kJSON = true;
};
// "tcp", "udp"; every other value prints "all".
using NetWork = common::utils::Enumeration<NetWorkSpec>;

// The kind of inbound that accepted a flow. The numbering continues NetWork's: no type is 0-2.
struct TypeSpec {
  enum Value : int {
    HTTP = 3,
    HTTPS = 4,
    SOCKS4 = 5,
    SOCKS5 = 6,
    SHADOWSOCKS = 7,
    VMESS = 8,
    REDIR = 9,
    TPROXY = 10,
    TUNNEL = 11,
    TUN = 12,
    TUIC = 13,
    INNER = 14,
  };
  static std::string_view Text(int v);
  friend std::string_view EnumText(Value v) { return Text(v); }
  static constexpr bool kJSON = true;
};
// "HTTP", "HTTPS", "Socks4", "Socks5", "ShadowSocks", "Vmess", "Redir", "TProxy", "Tunnel",
// "Tun", "Tuic", "Inner"; anything else prints "Unknown".
using Type = common::utils::Enumeration<TypeSpec>;

// Reads the upper-case name ("SOCKS5"), exactly; fails with "unknown type: %s".
Result<Type> ParseType(std::string_view name);

// The source that connection logs show for the core's own connections.
inline constexpr std::string_view innerSourceName = "vorla.zeph";

// SOCKS5 address-type codes, as AddrType returns them.
inline constexpr int AtypIPv4 = 1;
inline constexpr int AtypDomainName = 3;
inline constexpr int AtypIPv6 = 4;

struct Metadata {
  constant::NetWork NetWork;
  constant::Type Type;
  std::optional<net::IP> SrcIP;
  std::optional<net::IP> DstIP;  // absent while only a name is known
  std::string SrcPort;
  std::string DstPort;
  std::optional<net::IP> InIP;
  std::string InPort;
  std::string InName;
  std::string Host;  // empty when the destination is an address
  constant::DNSMode DNSMode;
  uint32_t Uid = 0;  // 0 when not known
  std::string Process;
  std::string ProcessPath;
  std::string SpecialProxy;
  std::string SpecialRules;
  std::string RemoteDst;
  std::string SniffHost;

  // Host, else the destination address, else "<nil>".
  std::string String() const;
  // String() and DstPort joined ("[::1]:443" for an IPv6 host).
  std::string RemoteAddress() const;
  // SrcIP and SrcPort joined the same way.
  std::string SourceAddress() const;
  // The source as connection logs show it: the product name for Inner, else the address with
  // the process and uid where known.
  std::string SourceDetail() const;
  // AtypDomainName when there is a host or no address; else AtypIPv4 or AtypIPv6.
  int AddrType() const;
  // The destination address is known.
  bool Resolved() const { return DstIP.has_value(); }
  bool Valid() const { return !Host.empty() || DstIP.has_value(); }
  // The name domain rules match: SniffHost when set, else Host.
  const std::string& RuleHost() const { return SniffHost.empty() ? Host : SniffHost; }
  // For a UDP record with an address: the address (no zone) and DstPort (0 when not a 16-bit
  // decimal); otherwise nothing.
  std::optional<net::AddrPort> UDPAddr() const;

  // The connection-list form: keys in field order, absent addresses as "", Uid a number.
  boost::json::object MarshalJSON() const;
  friend void tag_invoke(boost::json::value_from_tag, boost::json::value& jv, const Metadata& m);
};

using MetadataPtr = std::shared_ptr<Metadata>;

// The record to dial: m itself, unless its host came from the mapping table or the hosts table
// and an address is known; then a new copy with an empty Host, so the outbound dials the
// address. m is never changed.
MetadataPtr Pure(const MetadataPtr& m);

}  // namespace core::constant
