// What every outbound adapter and every proxy group shares: name, server address, kind,
// capability flags, interface binding, routing mark, address-family preference and an id, with
// a default for every ProxyAdapter operation. A concrete adapter derives from Base and replaces
// the operations it really offers; every stream or packet connection it hands out goes through
// NewConn / newPacketConn, which attach the chain of adapter names.
//
//   class Socks5 final : public Base {
//     Task<Result<ConnPtr>> DialContext(Context ctx, MetadataPtr m, constant::DialOptions o) override {
//       auto c = co_await dialer::DialContext(ctx, "tcp", Addr(), DialOptions(std::move(o)));
//       ...
//       co_return NewConn(std::move(*c), *this);
//     }
//   };
//
// Inside a class derived from Base, write the option-list type as `constant::DialOptions`: the
// plain name is the member function DialOptions there.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/common/net/conn.hpp"
#include "core/constant/adapters.hpp"
#include "core/constant/dns.hpp"
#include "core/constant/metadata.hpp"

namespace core::adapter::outbound {

namespace net = common::net;
using common::task::Context;
using common::task::Task;
using constant::AdapterType;
using constant::ConnPtr;
using constant::DialerPtr;
using constant::DNSPrefer;
using constant::Metadata;
using constant::MetadataPtr;
using constant::PacketConnPtr;
using constant::ProxyAdapter;
using constant::ProxyPtr;

// The values a constructor gives its Base (every field but the id).
struct BaseOption {
  std::string Name;
  std::string Addr;  // "host:port" (IPv6 hosts in brackets); "" without a server
  AdapterType Type;
  bool UDP = false;
  bool XUDP = false;
  bool TFO = false;
  std::string Interface;  // "" for no binding
  int32_t RoutingMark = 0;
  DNSPrefer Prefer;
};

// The settings of a built-in adapter (DIRECT, REJECT and the like): a name, a type and UDP on.
BaseOption builtinOption(std::string name, AdapterType type);

class Base : public ProxyAdapter {
 public:
  explicit Base(BaseOption option);

  std::string Name() const override { return name_; }
  // A time-ordered (version 6) UUID made at the first call and kept; the name when no UUID
  // could be made. Safe to call from any number of tasks at once.
  std::string Id() const;
  AdapterType Type() const override { return tp_; }
  std::string Addr() const override { return addr_; }

  // Defaults for what an adapter does not offer: "no support".
  Task<Result<net::ConnPtr>> StreamConn(net::ConnPtr c, MetadataPtr metadata) override;
  Task<Result<ConnPtr>> DialContext(Context ctx, MetadataPtr metadata, constant::DialOptions opts) override;
  Task<Result<ConnPtr>> DialContextWithDialer(Context ctx, DialerPtr dialer, MetadataPtr metadata) override;
  Task<Result<PacketConnPtr>> ListenPacketContext(Context ctx, MetadataPtr metadata,
                                                  constant::DialOptions opts) override;
  Task<Result<PacketConnPtr>> ListenPacketWithDialer(Context ctx, DialerPtr dialer, MetadataPtr metadata) override;
  bool SupportWithDialer() const override { return false; }
  bool SupportUOT() const override { return false; }
  bool SupportUDP() const override { return udp_; }
  bool SupportXUDP() const override { return xudp_; }
  bool SupportTFO() const override { return tfo_; }
  // {"id": Id(), "type": the AdapterType text}.
  boost::json::object MarshalJSON() const override;
  // Only groups have a member to offer.
  ProxyPtr Unwrap(const Metadata& metadata, bool touch) override;

  // The caller's options followed by this adapter's interface, routing mark, address-family
  // preference and TCP Fast Open, so that the adapter's settings win.
  constant::DialOptions DialOptions(constant::DialOptions opts) const;

  const std::string& Interface() const { return iface_; }
  int32_t RoutingMark() const { return rmark_; }
  DNSPrefer Prefer() const { return prefer_; }

 private:
  std::string name_;
  std::string addr_;
  std::string iface_;
  AdapterType tp_;
  bool udp_;
  bool xudp_;
  bool tfo_;
  int32_t rmark_;
  mutable std::once_flag idOnce_;
  mutable std::string id_;
  DNSPrefer prefer_;
};

// The error of the defaults above (a new error each time).
Error errNoSupport();

// Wraps a stream opened by adapter: its chain holds the adapter's name alone and its remote
// destination is the host of the adapter's server address.
ConnPtr NewConn(net::ConnPtr c, const ProxyAdapter& adapter);
// The same for a packet connection.
PacketConnPtr newPacketConn(net::PacketConnPtr pc, const ProxyAdapter& adapter);

// The host of "host:port" without brackets; "" when the text has no port or does not split.
std::string parseRemoteDestination(std::string_view addr);

// Switches TCP keep-alive on (30-second period) for a plain TCP connection; anything else (a
// TLS stream, a wrapper) is left alone. Adapters call it right after dialing their server.
void tcpKeepAlive(const net::ConnPtr& c);
// The keep-alive idle time and probe interval of every proxied TCP connection.
inline constexpr std::chrono::seconds kTCPKeepAlivePeriod{30};

// Closes c when err is set.
void safeConnClose(const net::ConnPtr& c, const std::optional<Error>& err);

// Armed right after dialing a server: closes the connection on every way out of the handshake
// unless Keep() was called on success.
class connCloser {
 public:
  explicit connCloser(net::ConnPtr c) : c_(std::move(c)) {}
  ~connCloser() {
    if (c_) (void)c_->Close();
  }
  connCloser(const connCloser&) = delete;
  connCloser& operator=(const connCloser&) = delete;
  void Keep() { c_.reset(); }

 private:
  net::ConnPtr c_;
};

// The longest host name the SOCKS address form carries (its length is one byte).
inline constexpr size_t maxSocksHostLength = 255;

// The destination in SOCKS address form: 3, length, host bytes when there is a host (or no
// address); 1 and four bytes for IPv4; 4 and sixteen bytes for IPv6; then the port high byte
// first. Fails for a host over 255 bytes and for a port that is not a 16-bit decimal.
Result<std::vector<uint8_t>> serializesSocksAddr(const Metadata& metadata);

// Resolves a proxy server's "host:port" to a UDP address through the proxy-server name lookup.
// network is "udp", "udp4" or "udp6"; an address of the wrong family fails.
Task<Result<net::AddrPort>> resolveUDPAddr(Context ctx, std::string network, std::string address);
// The same choosing the address by preference: ipv4 or ipv6 only, IPv6 first for ipv6-prefer,
// else IPv4 first.
Task<Result<net::AddrPort>> resolveUDPAddrWithPrefer(Context ctx, std::string network, std::string address,
                                                     DNSPrefer prefer);

}  // namespace core::adapter::outbound
