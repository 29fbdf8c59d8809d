/*
 * Finds DNS servers by holding one DHCP exchange over a UDP socket bound to an interface. The
 * calling coroutine opens the socket, starts a receiver on its executor, broadcasts the request
 * and then waits on a channel. The two share only the connection and that channel: a list arriving
 * means success, a closed channel means the receiver gave up. Closing the socket on return is what
 * stops a receiver that is still reading.
 */
#include "core/component/dhcp/dhcp.hpp"

#include <random>

#include <boost/asio/socket_base.hpp>

#include "core/common/net/tcp.hpp"
#include "core/common/task/channel.hpp"
#include "core/component/dhcp/message.hpp"
#include "core/component/dialer/dialer.hpp"
#include "core/component/iface/iface.hpp"

namespace core::component::dhcp {

namespace net = common::net;
namespace task = common::task;

const Error ErrNotResponding = Error::Sentinel("DHCP not responding");
const Error ErrNoDNSOption = Error::Sentinel("DNS option not found");

namespace {

constexpr size_t kMaxDatagram = 576;  // the size every DHCP client must accept
constexpr uint16_t kServerPort = 67;

using Servers = std::vector<net::IP>;
using ResultChannel = task::Channel<Servers>;

uint32_t newXid() {
  // Each thread seeds its own generator once, so concurrent calls need no lock.
  thread_local std::mt19937 gen{std::random_device{}()};
  return static_cast<uint32_t>(gen());
}

// Reads datagrams until the first OFFER for xid; delivers its DNS servers, or closes the
// channel when it ends without any. Ends when the socket is closed.
Task<void> receiveOffer(net::PacketConnPtr conn, uint32_t xid, std::shared_ptr<ResultChannel> result) {
  std::array<uint8_t, kMaxDatagram> buf;
  for (;;) {
    auto got = co_await conn->ReadFrom(buf);
    if (!got) break;
    auto m = ParseMessage(std::span<const uint8_t>(buf.data(), got->first));
    // Broadcast replies meant for other clients reach this port too, so a mismatch means read on,
    // not fail.
    if (!m || m->Op != OpReply || m->Xid != xid || m->MessageType() != MessageTypeOffer) continue;
    Servers servers;
    for (const auto& ip : m->DNS()) servers.emplace_back(ip);
    // An OFFER without DNS servers ends the search; later OFFERs are not awaited.
    if (servers.empty()) break;
    (void)result->TrySend(std::move(servers));
    co_return;
  }
  result->Close();
}

}  // namespace

Task<Result<net::PacketConnPtr>> ListenDHCPClient(Context ctx, std::string ifaceName) {
  // ":68" rather than "0.0.0.0:68": an explicit unspecified address would keep the socket off
  // the interface, and the broadcast must leave through that interface.
  dialer::Options opts{dialer::WithInterface(std::move(ifaceName)), dialer::WithAddrReuse(true)};
  std::string network = "udp4", local = ":68";
  auto pc = co_await dialer::ListenPacket(ctx, std::move(network), std::move(local), std::move(opts));
  if (!pc) co_return Fail(pc.error());
  auto udp = std::dynamic_pointer_cast<net::UdpConn>(*pc);
  if (!udp) {
    (void)(*pc)->Close();
    co_return Fail("dhcp: not a UDP socket");
  }
  boost::system::error_code ec;
  udp->Socket().set_option(boost::asio::socket_base::broadcast(true), ec);
  if (ec) {
    (void)udp->Close();
    co_return Fail(common::errors::FromErrorCode(ec));
  }
  co_return *pc;
}

Task<Result<std::vector<net::IP>>> ResolveDNSFromDHCP(Context ctx, std::string ifaceName) {
  auto conn = co_await ListenDHCPClient(ctx, ifaceName);
  if (!conn) co_return Fail(conn.error());
  // Declared right after the socket is known to be open, so every return below closes it.
  struct closer {
    net::PacketConnPtr c;
    ~closer() { (void)c->Close(); }  // also ends the receiver
  } closeOnReturn{*conn};

  auto ifc = iface::ResolveInterface(ifaceName);
  if (!ifc) co_return Fail(ifc.error());
  const uint32_t xid = newXid();
  auto discover = NewDiscover(xid, (*ifc)->HardwareAddr);
  if (!discover) co_return Fail(discover.error());

  auto result = std::make_shared<ResultChannel>(1);
  // The receiver takes its own shared references to the socket and channel, so both stay valid if
  // it runs on briefly after this coroutine returns. It starts before the request is sent, ready
  // for a quick answer.
  task::Spawn((*conn)->GetExecutor(), receiveOffer(*conn, xid, result), "dhcp receiver");
  auto sent = co_await (*conn)->WriteTo(*discover, net::AddrPort{net::IPv4::broadcast(), kServerPort});
  if (!sent) co_return Fail(sent.error());

  auto received = co_await task::WithContext(ctx, result->Receive());
  if (received) co_return std::move(*received);
  // Both a context that ended and a closed channel land here; the context's state tells a timeout
  // from an answer without servers.
  if (ctx.Err()) co_return Fail(ErrNotResponding);
  co_return Fail(ErrNoDNSOption);
}

}  // namespace core::component::dhcp
