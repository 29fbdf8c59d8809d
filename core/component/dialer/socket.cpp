/*
 * Opens TCP and UDP sockets and prepares them through a caller-supplied hook. A dial takes the
 * socket family from the address, while a listen takes it from the address if there is one and
 * from the network name otherwise. Both follow the order open, hook, then connect or bind, because
 * options such as an interface binding have to be in place before the socket is used. The socket
 * is a local object until it is moved into the returned connection, so an early return closes it.
 * Hook errors are passed on unchanged.
 */
#include "core/component/dialer/socket.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/this_coro.hpp>

#include "core/common/format/format.hpp"
#include "core/common/net/bindconn.hpp"

namespace core::component::dialer {

namespace asio = boost::asio;
namespace net = common::net;
namespace task = common::task;
namespace errors = common::errors;
using asio::ip::tcp;
using asio::ip::udp;

Error dialError(std::string_view network, const net::AddrPort& addr, const Error& cause) {
  // A context that ran out reads as the platform's time-out, as a connect that timed out would.
  const Error& why = cause == errors::ErrDeadlineExceeded ? errors::ErrTimeout : cause;
  // network is printed as the caller gave it, such as tcp, while the hook is told the actual
  // family, such as tcp4.
  return Errorf("dial %s %s: %w", std::string(network), addr.String(), why);
}

Task<Result<net::ConnPtr>> StreamDialer::DialContext(Context ctx, std::string network, net::AddrPort addr) const {
  // Taken before the address is unmapped, so the hook's text comes from the address as passed,
  // while family and the error texts follow the unmapped one.
  const std::string text = addr.String();
  addr.addr = net::Unmap(addr.addr);
  const bool v4 = addr.addr.is_v4();
  // Any name that does not start with udp is dialed as TCP.
  const bool isUdp = network.starts_with("udp");
  const std::string family = std::string(isUdp ? "udp" : "tcp") + (v4 ? "4" : "6");
  // An ended context fails here, before a socket is opened or the hook runs.
  if (auto e = ctx.Err()) co_return Fail(dialError(network, addr, *e));
  boost::system::error_code ec;

  // The socket is bound to the caller's strand, and the connection made from it stays there.
  const task::Strand ex = co_await task::CurrentStrand();
  if (isUdp) {
    udp::socket s(ex);
    s.open(v4 ? udp::v4() : udp::v6(), ec);
    if (ec) co_return Fail(dialError(network, addr, errors::FromErrorCode(ec)));
    if (control) {
      if (auto st = control(ctx, family, text, s.native_handle()); !st) co_return Fail(st.error());
    }
    // Connecting a UDP socket only records the peer, it never waits.
    s.connect(addr.Udp(), ec);
    if (ec) co_return Fail(dialError(network, addr, Errorf("connect: %w", errors::FromErrorCode(ec))));
    co_return net::NewBindPacketConn(net::UdpConn::Make(std::move(s)), addr, net::Senders::PeerOnly);
  }

  tcp::socket s(ex);
  s.open(v4 ? tcp::v4() : tcp::v6(), ec);
  if (ec) co_return Fail(dialError(network, addr, errors::FromErrorCode(ec)));
  if (control) {
    if (auto st = control(ctx, family, text, s.native_handle()); !st) co_return Fail(st.error());
  }
  // The socket is only lent for the connect; it moves into the connection after that has
  // succeeded.
  auto st = co_await net::ConnectTcp(ctx, s, addr);
  if (!st) co_return Fail(dialError(network, addr, st.error()));
  co_return net::TcpConn::Make(std::move(s), addr);
}

Result<std::shared_ptr<net::UdpConn>> ListenConfig::ListenPacket(std::string_view network,
                                                                 std::string_view address) const {
  if (network != "udp" && network != "udp4" && network != "udp6") {
    return Fail(Sprintf("listen %s: unknown network", std::string(network)));
  }
  std::string host;
  uint16_t port = 0;
  if (!address.empty()) {
    auto hp = net::SplitHostPort(address);
    if (!hp) return Fail(hp.error());
    host = hp->first;
    auto ap = net::ParseAddrPort(net::JoinHostPort(host.empty() ? "0.0.0.0" : host, hp->second));
    if (!ap) return Fail(Errorf("listen %s %s: %w", std::string(network), std::string(address), ap.error()));
    port = ap->port;
  }

  std::optional<net::IP> ip;
  if (!host.empty()) {
    auto parsed = net::ParseIP(host);
    if (!parsed)
      return Fail(
          Sprintf("listen %s %s: the local address must be an IP address", std::string(network), std::string(address)));
    ip = net::Unmap(*parsed);
    if ((network == "udp4" && !ip->is_v4()) || (network == "udp6" && ip->is_v4())) {
      return Fail(Sprintf("listen %s %s: address family mismatch", std::string(network), std::string(address)));
    }
  }

  boost::system::error_code ec;
  // This is no coroutine with a strand to inherit, so each listening socket gets its own.
  udp::socket s(task::NewStrand());
  // Without an address, udp starts as IPv6 and is opened to both families below; only udp4 starts
  // as IPv4.
  bool v4 = ip ? ip->is_v4() : network == "udp4";
  s.open(v4 ? udp::v4() : udp::v6(), ec);
  if (ec && !ip && network == "udp") {
    // No IPv6 on this machine: any address then means any IPv4 address.
    ec.clear();
    v4 = true;
    s.open(udp::v4(), ec);
  }
  if (ec) return Fail(errors::FromErrorCode(ec));
  // Has to be set before the bind to let the IPv6 socket receive IPv4 too. An explicit udp6 keeps
  // the system's setting.
  if (!v4 && !ip && network == "udp") s.set_option(asio::ip::v6_only(false), ec);

  const std::string family = v4 ? "udp4" : "udp6";
  // For udp on any address and port 53 the hook sees udp6 and ":53", or udp4 after the fallback.
  const std::string text = ip ? net::AddrPort{*ip, port}.String() : Sprintf(":%d", port);
  if (control) {
    if (auto st = control(Context::Background(), family, text, s.native_handle()); !st) return Fail(st.error());
  }
  const net::IP local = ip ? *ip : (v4 ? net::IP(net::IPv4::any()) : net::IP(net::IPv6::any()));
  s.bind(udp::endpoint(local, port), ec);
  if (ec) return Fail(Errorf("listen %s %s: %w", family, text, errors::FromErrorCode(ec)));
  return net::UdpConn::Make(std::move(s));
}

void addControlToDialer(StreamDialer& d, Control c) {
  if (!d.control) {
    d.control = std::move(c);
    return;
  }
  // The old hook moves into the new closure before the assignment replaces it. Adding A, B and C
  // nests them as (A, B), C, which runs in that order and stops at the first failure. c must be
  // callable, as next is invoked without a check.
  d.control = [prev = std::move(d.control), next = std::move(c)](Context ctx, std::string_view network,
                                                                 std::string_view address, int fd) -> Status {
    if (auto st = prev(ctx, network, address, fd); !st) return st;
    return next(ctx, network, address, fd);
  };
}

void addControlToListenConfig(ListenConfig& lc, Control c) {
  // Borrows a temporary dialer so that both kinds of hook owner share one chaining rule.
  StreamDialer d{std::move(lc.control)};
  addControlToDialer(d, std::move(c));
  lc.control = std::move(d.control);
}

}  // namespace core::component::dialer
