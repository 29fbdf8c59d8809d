#include "core/common/format/format.hpp"
#include "core/common/net/bindconn.hpp"
#include "core/common/net/deadline.hpp"
#include "core/common/net/tcp.hpp"

namespace core::common::net {

namespace {

using udp = asio::ip::udp;

class UdpConnImpl final : public UdpConn, public std::enable_shared_from_this<UdpConnImpl> {
 public:
  explicit UdpConnImpl(udp::socket s) : sock_(std::move(s)), ex_(sock_.get_executor()), g_(ex_) {
    boost::system::error_code ec;
    auto e = sock_.local_endpoint(ec);
    local_ = ec ? Addr{"udp", std::nullopt, {}} : Addr{"udp", AddrPort::From(e), {}};
    // Datagrams are taken and sent at once when the socket can; see TcpConn.
    if (sock_.non_blocking(true, ec); ec) sock_.close(ec);
  }

  Task<Result<std::pair<size_t, AddrPort>>> ReadFrom(std::span<uint8_t> buf) override {
    udp::endpoint from;
    auto attempt = [&](boost::system::error_code& ec) {
      return sock_.receive_from(asio::buffer(buf.data(), buf.size()), from, 0, ec);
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

  Status Close() override { return g_.Close(sock_); }

  Addr LocalAddr() const override { return local_; }

  Status SetDeadline(Deadline t) override { return g_.SetDeadlines(t, true, true, weak_from_this()); }
  Status SetReadDeadline(Deadline t) override { return g_.SetDeadlines(t, true, false, weak_from_this()); }
  Status SetWriteDeadline(Deadline t) override { return g_.SetDeadlines(t, false, true, weak_from_this()); }
  task::Executor GetExecutor() const override { return ex_; }
  udp::socket& Socket() override { return sock_; }

 private:
  udp::socket sock_;
  task::Executor ex_;
  SocketGuards g_;
  Addr local_;
};

}  // namespace

std::shared_ptr<UdpConn> UdpConn::Make(udp::socket s) { return std::make_shared<UdpConnImpl>(std::move(s)); }

Result<std::shared_ptr<UdpConn>> ListenUdp(AddrPort addr) {
  udp::socket s(task::NewStrand());
  auto ep = addr.Udp();
  auto fail = [&](std::string_view step, const boost::system::error_code& ec) {
    return Fail(Wrap(errors::FromErrorCode(ec), Sprintf("listen udp %s: %s", addr, step)));
  };
  boost::system::error_code ec;
  s.open(ep.protocol(), ec);
  if (ec) return fail("socket", ec);
  if (ep.address().is_v6() && ep.address().is_unspecified()) s.set_option(asio::ip::v6_only(false), ec);
  s.bind(ep, ec);
  if (ec) return fail("bind", ec);
  return UdpConn::Make(std::move(s));
}

Task<Result<ConnPtr>> DialUdp(task::Context ctx, AddrPort peer) {
  if (auto e = ctx.Err()) co_return Fail(*e);
  udp::socket s(co_await task::CurrentStrand());
  boost::system::error_code ec;
  s.open(peer.addr.is_v4() ? udp::v4() : udp::v6(), ec);
  if (!ec) s.connect(peer.Udp(), ec);
  if (ec) co_return Fail(errors::FromErrorCode(ec));
  co_return NewBindPacketConn(UdpConn::Make(std::move(s)), peer, Senders::PeerOnly);
}

}  // namespace core::common::net
