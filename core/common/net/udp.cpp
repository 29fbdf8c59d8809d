/*
 * Implements UDP connections as coroutines over a Boost.Asio socket, plus the two ways to get one:
 * bound to a local address, or connected to a single peer. Each awaited read or write packs its
 * system call into an attempt that returns a byte count or fills an error code, and hands it to
 * RunSocketOp with the guard for its direction. The reads that fill a caller's datagram buffer
 * loop inside the attempt, so a datagram that does not fit is skipped before any result gets out.
 * Closing, deadlines and the immediate TryWith path share the same guards object.
 */
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>

#include "core/common/format/format.hpp"
#include "core/common/net/bindconn.hpp"
#include "core/common/net/deadline.hpp"
#include "core/common/net/tcp.hpp"

namespace core::common::net {

namespace {

using udp = asio::ip::udp;

// A SocketCall as the attempt of a socket operation.
auto rawAttempt(udp::socket& s, SocketCall call) {
  // The call is captured by value and the socket by reference, so the socket must outlive the
  // attempt. errno is read straight after the call, before anything else can change it; on success
  // ec is left as it came in.
  return [&s, call](boost::system::error_code& ec) -> size_t {
    const long n = call(s.native_handle());
    if (n >= 0) return static_cast<size_t>(n);
    ec.assign(errno, boost::system::system_category());
    return 0;
  };
}

class UdpConnImpl final : public UdpConn, public std::enable_shared_from_this<UdpConnImpl> {
 public:
  explicit UdpConnImpl(udp::socket s) : sock_(std::move(s)), ex_(sock_.get_executor()), g_(ex_) {
    boost::system::error_code ec;
    auto e = sock_.local_endpoint(ec);
    // If the local endpoint can't be read, the address keeps its network name but carries no IP,
    // so LocalAddr still works.
    local_ = ec ? Addr{"udp", std::nullopt, {}} : Addr{"udp", AddrPort::From(e), {}};
    // Datagrams are taken and sent at once when the socket can; see TcpConn.
    if (sock_.non_blocking(true, ec); ec) sock_.close(ec);
  }

  Task<Result<std::pair<size_t, AddrPort>>> ReadFrom(std::span<uint8_t> buf) override {
    udp::endpoint from;
    // Captures by reference are sound because buf and from live in the coroutine frame while the
    // operation is suspended. The loop ends at a datagram that fits or at an error, including the
    // one for an empty queue, which goes back to RunSocketOp.
    auto attempt = [&](boost::system::error_code& ec) -> size_t {
      for (;;) {
        // With MSG_TRUNC the length is the datagram's own, even past the buffer.
        const size_t n = sock_.receive_from(asio::buffer(buf.data(), buf.size()), from, kTruncFlag, ec);
        if (!cut(n, buf.size(), ec)) return n;
      }
    };
    auto o = co_await RunSocketOp(*this, g_, g_.read, sock_, udp::socket::wait_read, attempt);
    if (o.ec) co_return Fail(SocketError(o, "read", local_, std::nullopt));
    co_return std::pair{o.n, AddrPort::From(from)};
  }

  Task<Result<size_t>> WriteTo(std::span<const uint8_t> buf, const AddrPort& to) override {
    udp::endpoint dest = to.Udp();
    auto attempt = [&](boost::system::error_code& ec) {
      return sock_.send_to(asio::buffer(buf.data(), buf.size()), dest, 0, ec);
    };
    auto o = co_await RunSocketOp(*this, g_, g_.write, sock_, udp::socket::wait_write, attempt);
    if (o.ec) co_return Fail(SocketError(o, "write", local_, Addr{"udp", AddrPort::From(dest), {}}));
    co_return o.n;
  }

  Task<Result<Datagram>> ReadMsgFrom(std::span<uint8_t> buf) override {
    Datagram d;
    auto attempt = [&](boost::system::error_code& ec) -> size_t { return receiveMsg(buf, d, ec); };
    auto o = co_await RunSocketOp(*this, g_, g_.read, sock_, udp::socket::wait_read, attempt);
    if (o.ec) co_return Fail(SocketError(o, "read", local_, std::nullopt));
    // The length is filled in only after success; the sender and destination were already written
    // by the attempt.
    d.n = o.n;
    co_return d;
  }

  Task<Result<size_t>> ReadWith(SocketCall call) override {
    auto o = co_await RunSocketOp(*this, g_, g_.read, sock_, udp::socket::wait_read, rawAttempt(sock_, call));
    if (o.ec) co_return Fail(SocketError(o, "read", local_, std::nullopt));
    co_return o.n;
  }

  Task<Result<size_t>> WriteWith(SocketCall call) override {
    auto o = co_await RunSocketOp(*this, g_, g_.write, sock_, udp::socket::wait_write, rawAttempt(sock_, call));
    if (o.ec) co_return Fail(SocketError(o, "write", local_, std::nullopt));
    co_return o.n;
  }

  // Runs the call once, without waiting. An empty optional means try again later, which differs
  // from a value of 0, a valid result such as an empty datagram. The lock covers both the closed
  // check and the call, so the call must be quick and must not block.
  Result<std::optional<size_t>> TryWith(SocketCall call) override {
    std::lock_guard l(g_.mu);
    if (g_.closed) return Fail(errors::ErrClosed);
    const long n = call(sock_.native_handle());
    if (n >= 0) return std::optional<size_t>(static_cast<size_t>(n));
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return std::optional<size_t>();
    return Fail(errors::FromErrorCode(boost::system::error_code(errno, boost::system::system_category())));
  }

  Status Close() override { return g_.Close(sock_); }

  Addr LocalAddr() const override { return local_; }

  // The two flags select the read and the write side. The weak pointer does not extend the
  // connection's life, and it is only usable because Make creates the object through make_shared.
  Status SetDeadline(Deadline t) override { return g_.SetDeadlines(t, true, true, weak_from_this()); }
  Status SetReadDeadline(Deadline t) override { return g_.SetDeadlines(t, true, false, weak_from_this()); }
  Status SetWriteDeadline(Deadline t) override { return g_.SetDeadlines(t, false, true, weak_from_this()); }
  task::Executor GetExecutor() const override { return ex_; }
  udp::socket& Socket() override { return sock_; }

 private:
  // recvmsg with the control messages that carry the original destination; a datagram cut
  // short is dropped and the next one taken (see cut()).
  size_t receiveMsg(std::span<uint8_t> buf, Datagram& d, boost::system::error_code& ec) {
    for (;;) {
      // Reset on each pass: receiveOne returns on an error before setting it, so an error ends the
      // loop.
      bool truncated = false;
      const size_t n = receiveOne(buf, d, ec, truncated);
      if (!truncated) return n;
    }
  }

  size_t receiveOne(std::span<uint8_t> buf, Datagram& d, boost::system::error_code& ec, bool& truncated) {
    sockaddr_storage from{};
    iovec iov{buf.data(), buf.size()};
    // Room for two messages of the larger, IPv6 size, aligned because the CMSG macros read headers
    // in place.
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(sockaddr_in6)) * 2];
    msghdr msg{};
    msg.msg_name = &from;
    msg.msg_namelen = sizeof(from);
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof(control);
    const ssize_t n = ::recvmsg(sock_.native_handle(), &msg, MSG_DONTWAIT);
    if (n < 0) {
      ec = boost::system::error_code(errno, boost::system::system_category());
      return 0;
    }
    // No MSG_TRUNC is passed in, so n is at most the buffer size and can't reveal a cut; the
    // returned flag does.
    truncated = (msg.msg_flags & MSG_TRUNC) != 0;
    d.from = fromSockaddr(reinterpret_cast<const sockaddr*>(&from)).value_or(AddrPort{});
    // Cleared for each datagram, so the destination of a dropped one can't stick to the next. It
    // stays empty when no matching control message arrives.
    d.to.reset();
    for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c)) {
      const bool v4 = c->cmsg_level == SOL_IP && c->cmsg_type == IP_ORIGDSTADDR;
      const bool v6 = c->cmsg_level == SOL_IPV6 && c->cmsg_type == IPV6_ORIGDSTADDR;
      if (v4 || v6) d.to = fromSockaddr(reinterpret_cast<const sockaddr*>(CMSG_DATA(c)));
    }
    return static_cast<size_t>(n);
  }

  static std::optional<AddrPort> fromSockaddr(const sockaddr* sa) {
    if (sa->sa_family == AF_INET) {
      sockaddr_in in;
      // Copied out rather than read through a cast pointer, which avoids alignment and aliasing
      // trouble. Ports and the IPv4 address are swapped to host order; IPv6 bytes keep their
      // order.
      std::memcpy(&in, sa, sizeof in);
      return AddrPort{IPv4(ntohl(in.sin_addr.s_addr)), ntohs(in.sin_port)};
    }
    if (sa->sa_family == AF_INET6) {
      sockaddr_in6 in6;
      std::memcpy(&in6, sa, sizeof in6);
      IPv6::bytes_type b;
      std::memcpy(b.data(), &in6.sin6_addr, 16);
      return AddrPort{Unmap(IPv6(b)), ntohs(in6.sin6_port)};
    }
    return std::nullopt;
  }

  // A datagram longer than the buffer is dropped whole, never handed on cut short as if it were
  // all there; the read goes on with the next one. True when the last datagram was cut.
#ifdef _WIN32
  static constexpr int kTruncFlag = 0;
  static bool cut(size_t, size_t, boost::system::error_code& ec) {
    // Windows reports a cut datagram as an error of its own.
    if (ec != asio::error::message_size) return false;
    ec.clear();
    return true;
  }
#else
  static constexpr int kTruncFlag = MSG_TRUNC;
  // A 20000-byte datagram read into 16384 bytes reports n = 20000 and is cut; one of exactly 16384
  // bytes is kept.
  static bool cut(size_t n, size_t room, const boost::system::error_code& ec) { return !ec && n > room; }
#endif

  // Declared before ex_ and g_, since members initialize in this order and ex_ is taken from the
  // socket already moved in here.
  udp::socket sock_;
  task::Executor ex_;
  SocketGuards g_;
  Addr local_;
};

}  // namespace

std::shared_ptr<UdpConn> UdpConn::Make(udp::socket s) { return std::make_shared<UdpConnImpl>(std::move(s)); }

Result<std::shared_ptr<UdpConn>> ListenUdp(AddrPort addr, const ListenOptions& opts) {
  udp::socket s(task::NewStrand());
  auto ep = addr.Udp();
  auto fail = [&](std::string_view step, const boost::system::error_code& ec) {
    return Fail(Wrap(errors::FromErrorCode(ec), Sprintf("listen udp %s: %s", addr, step)));
  };
  boost::system::error_code ec;
  s.open(ep.protocol(), ec);
  if (ec) return fail("socket", ec);
  // Lets a socket on the IPv6 wildcard address take IPv4 datagrams too.
  if (ep.address().is_v6() && ep.address().is_unspecified()) s.set_option(asio::ip::v6_only(false), ec);
  if (opts.control) {
    // The hook runs between open and bind, so it can set options that must be in place before
    // binding. If it fails, the socket closes as s goes out of scope.
    if (auto st = opts.control(static_cast<int>(s.native_handle())); !st) {
      return Fail(Wrap(st.error(), Sprintf("listen udp %s", addr)));
    }
  }
  s.bind(ep, ec);
  if (ec) return fail("bind", ec);
  return UdpConn::Make(std::move(s));
}

Task<Result<ConnPtr>> DialUdp(task::Context ctx, AddrPort peer) {
  if (auto e = ctx.Err()) co_return Fail(*e);
  udp::socket s(co_await task::CurrentStrand());
  boost::system::error_code ec;
  s.open(peer.addr.is_v4() ? udp::v4() : udp::v6(), ec);
  // Connecting a UDP socket sends nothing and so does not wait: it fixes the peer and has the
  // kernel choose the local address, which the UdpConnImpl constructor then reads. This must
  // therefore come before Make.
  if (!ec) s.connect(peer.Udp(), ec);
  if (ec) co_return Fail(errors::FromErrorCode(ec));
  co_return NewBindPacketConn(UdpConn::Make(std::move(s)), peer, Senders::PeerOnly);
}

}  // namespace core::common::net
