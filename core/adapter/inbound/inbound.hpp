// Turns what an inbound server accepted into the tunnel's units of work: a ConnContext for a
// TCP connection, a PacketAdapter for a UDP packet, each with a fresh Metadata record.
//
//   auto ctx = NewSocket(target, conn, constant::Type::SOCKS5, {WithInName("socks-in")});
//   co_await tcpQueue.Send(ctx);
//   auto pkt = NewPacket(target, packet, constant::Type::SOCKS5, {});
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <boost/beast/http/message.hpp>

#include "core/common/errors/errors.hpp"
#include "core/common/net/addr.hpp"
#include "core/common/net/conn.hpp"
#include "core/common/net/tcp.hpp"
#include "core/constant/context.hpp"
#include "core/constant/metadata.hpp"
#include "core/constant/udp.hpp"
#include "core/transport/socks5/socks5.hpp"

namespace core::adapter::inbound {

namespace net = common::net;
using constant::ConnContextPtr;
using constant::Metadata;
using constant::MetadataPtr;

// A listener's own setting stamped onto every record it builds.
class Addition {
 public:
  explicit Addition(std::function<void(Metadata&)> fn) : fn_(std::move(fn)) {}
  void Apply(Metadata& m) const { fn_(m); }

 private:
  std::function<void(Metadata&)> fn_;
};
using Additions = std::vector<Addition>;

Addition WithInName(std::string name);
Addition WithSpecialRules(std::string name);
Addition WithSpecialProxy(std::string name);

// One received UDP packet with its record: the packet's operations are its own.
class PacketAdapter final : public constant::PacketAdapter {
 public:
  PacketAdapter(std::shared_ptr<constant::UDPPacket> packet, MetadataPtr metadata)
      : UDPPacket_(std::move(packet)), metadata_(std::move(metadata)) {}

  std::span<const uint8_t> Data() const override { return UDPPacket_->Data(); }
  void Drop() override { UDPPacket_->Drop(); }
  net::Addr LocalAddr() const override { return UDPPacket_->LocalAddr(); }
  common::task::Task<Result<size_t>> WriteBack(std::span<const uint8_t> b, net::AddrPort addr) override {
    return UDPPacket_->WriteBack(b, addr);
  }
  MetadataPtr Metadata() const override { return metadata_; }
  const std::shared_ptr<constant::UDPPacket>& Packet() const { return UDPPacket_; }

 private:
  std::shared_ptr<constant::UDPPacket> UDPPacket_;
  MetadataPtr metadata_;
};
using PacketAdapterPtr = std::shared_ptr<PacketAdapter>;

using HTTPRequest = boost::beast::http::request_header<>;

// A TCP connection whose target came as a SOCKS address (SOCKS, Shadowsocks, tunnels, ...).
ConnContextPtr NewSocket(transport::socks5::AddrView target, net::ConnPtr conn, constant::Type type,
                         const Additions& additions = {});
// A plain HTTP request that the HTTP proxy listener forwards itself; source is the client.
ConnContextPtr NewHTTP(transport::socks5::AddrView target, const net::Addr& source, net::ConnPtr conn,
                       const Additions& additions = {});
// An HTTP CONNECT request (or any request whose target names the destination).
ConnContextPtr NewHTTPS(const HTTPRequest& request, net::ConnPtr conn, const Additions& additions = {});
// A UDP packet whose target came as a SOCKS address.
PacketAdapterPtr NewPacket(transport::socks5::AddrView target, std::shared_ptr<constant::UDPPacket> packet,
                           constant::Type type, const Additions& additions = {});
// A connection the core opens for itself: type Inner, process "vorla.zeph". dst is
// "host:port"; a non-empty host name is the destination, else an IP host of dst is.
ConnContextPtr NewInner(net::ConnPtr conn, std::string_view dst, std::string_view host);

// The destination of a SOCKS address: DstIP (IPv4-mapped made IPv4) or Host (trailing dots
// removed), and DstPort. An unknown type sets nothing.
Metadata parseSocksAddr(transport::socks5::AddrView target);
// The destination of an HTTP request: the URL's host (trailing dots removed) and port ("80"
// when absent); DstIP too when the host is an IP.
Metadata parseHTTPAddr(const HTTPRequest& request);
// The IP and port of a socket address; "nil addr" for an empty one.
Result<std::pair<net::IP, std::string>> parseAddr(const net::Addr& addr);

// Switches TCP Fast Open on or off for the inbound listeners bound from now on (off at start).
void SetTfo(bool on);
// Whether listeners bound now get TCP Fast Open.
bool Tfo();

}  // namespace core::adapter::inbound
