// The TUN inbound: opens the TUN device, runs the system stack on it and the interface
// monitors beside it, answers DNS queries to the hijack targets through the local DNS handler,
// hands every other connection and UDP session to the listener bridge, and (with
// auto-detect-interface) keeps the dialer's default interface on the machine's real one.
//
//   auto l = NewListener(tcpIn, udpIn, additions, record);   // Result<ListenerPtr>
//   l->FlushDefaultInterface();                               // after a route change
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/listener/handler/handler.hpp"
#include "core/listener/tun/tun.hpp"
#include "tunstack/stack.hpp"
#include "tunstack/tun.hpp"

namespace core::listener::tun {

namespace net = common::net;
using common::task::Context;
using common::task::Task;

// Device name when the setting gives none (or one the system cannot take).
inline constexpr const char* kDefaultDevice = "Zeph";
// The mark the program's own sockets carry while auto-route runs, when the profile sets none.
inline constexpr int32_t kProtectMark = 0x2023;

// One target of the hijack list: an address (with its zone) and a port.
using DnsAdd = net::AddrPort;

// The targets of dns-hijack texts ("udp://8.8.8.8:53", "any:53", "[::1]:53"), then the address
// after each device address with port 53. Fails with "parse dns-hijack url error: ...".
Result<std::vector<DnsAdd>> ParseDnsHijack(const std::vector<std::string>& texts,
                                           const std::vector<common::nnip::Prefix>& inet4,
                                           const std::vector<common::nnip::Prefix>& inet6);

// "first:last" texts appended to ranges; the first bad text ends it with its error.
Result<std::vector<tunstack::UIDRange>> parseRange(std::vector<tunstack::UIDRange> ranges,
                                                   const std::vector<std::string>& texts);
std::vector<tunstack::UIDRange> uidToRange(const std::vector<uint32_t>& uids);

// Answers one DNS message through the local DNS handler: the handler's answer made the reply
// to the query, or a SERVFAIL reply when it failed. With a UDP limit, a reply too large for the
// client comes back with TC set and no records instead of being cut.
Task<Result<std::vector<uint8_t>>> RelayDnsPacket(Context ctx, std::span<const uint8_t> wire, bool udp = false);

// The stack's handler: DNS to the hijack targets is answered here, the rest goes to the bridge.
class ListenerHandler final : public tunstack::Handler {
 public:
  ListenerHandler(constant::TCPQueue tcpIn, constant::UDPQueue udpIn, adapter::inbound::Additions additions,
                  std::vector<DnsAdd> dnsAdds);

  bool ShouldHijackDns(const net::AddrPort& destination) const;
  Task<Status> NewConnection(Context ctx, net::ConnPtr conn, tunstack::Description d) override;
  Task<Status> NewPacketConnection(Context ctx, tunstack::PacketConnPtr conn, tunstack::Description d) override;
  void NewError(Context ctx, const Error& err) override;

  const std::vector<DnsAdd> DnsAdds;

 private:
  Task<Status> serveDnsTcp(net::ConnPtr conn);
  Task<Status> serveDnsUdp(tunstack::PacketConnPtr conn);
  handler::ListenerHandler base_;
};

// Opens the device, trying again (three times in all) only when an attempt failed after a
// second or more.
using DeviceOpener = std::function<Result<tunstack::TunPtr>(const tunstack::Options&)>;
Result<tunstack::TunPtr> tunOpen(const tunstack::Options& options, const DeviceOpener& open = tunstack::Open);

}  // namespace core::listener::tun
