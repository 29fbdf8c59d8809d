#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <cerrno>
#include <system_error>

#include <boost/asio/as_tuple.hpp>

#include "core/common/format/format.hpp"
#include "core/component/dialer/socket.hpp"

namespace core::component::dialer {

namespace asio = boost::asio;
namespace net = common::net;
namespace task = common::task;
namespace errors = common::errors;
using asio::ip::tcp;

namespace {

Error errnoError(int err) { return errors::FromErrorCode(std::error_code(err, std::system_category())); }

// Sends all of data. The first send carries the SYN (and the data when the kernel holds a Fast
// Open cookie for the server); until the handshake completes the kernel answers EINPROGRESS or
// EAGAIN, and the rest goes out once the socket is writable.
Task<Status> sendEarly(tcp::socket& s, std::span<const uint8_t> data) {
  boost::system::error_code ec;
  s.native_non_blocking(true, ec);
  if (ec) co_return Fail(errors::FromErrorCode(ec));
  size_t off = 0;
  while (off < data.size()) {
    const ssize_t n = ::send(s.native_handle(), data.data() + off, data.size() - off, MSG_NOSIGNAL);
    if (n >= 0) {
      off += static_cast<size_t>(n);
      continue;
    }
    const int err = errno;
    if (err == EINTR) continue;
    if (err != EINPROGRESS && err != EAGAIN && err != EWOULDBLOCK && err != EALREADY) co_return Fail(errnoError(err));
    auto [wec] = co_await s.async_wait(tcp::socket::wait_write, asio::as_tuple(asio::use_awaitable));
    if (wec) co_return Fail(errors::FromErrorCode(wec));
    int soErr = 0;
    socklen_t len = sizeof soErr;
    if (::getsockopt(s.native_handle(), SOL_SOCKET, SO_ERROR, &soErr, &len) == 0 && soErr != 0) {
      co_return Fail(errnoError(soErr));
    }
  }
  co_return Status{};
}

}  // namespace

Task<Result<net::ConnPtr>> StreamDialer::DialTFO(Context ctx, std::string network, net::AddrPort addr,
                                                 std::vector<uint8_t> early) const {
  const std::string text = addr.String();
  addr.addr = net::Unmap(addr.addr);
  const bool v4 = addr.addr.is_v4();
  const std::string family = v4 ? "tcp4" : "tcp6";
  if (auto e = ctx.Err()) co_return Fail(dialError(network, addr, *e));

  boost::system::error_code ec;
  tcp::socket s(co_await task::CurrentStrand());
  s.open(v4 ? tcp::v4() : tcp::v6(), ec);
  if (ec) co_return Fail(dialError(network, addr, errors::FromErrorCode(ec)));
  if (control) {
    if (auto st = control(ctx, family, text, s.native_handle()); !st) co_return Fail(st.error());
  }
  if (!early.empty()) {
    // Refused when the system has client Fast Open switched off: then it is a plain connect
    // followed by the first bytes.
    const int one = 1;
    (void)::setsockopt(s.native_handle(), IPPROTO_TCP, TCP_FASTOPEN_CONNECT, &one, sizeof one);
  }
  // With TCP_FASTOPEN_CONNECT set the kernel defers the handshake to the first send.
  auto st = co_await net::ConnectTcp(ctx, s, addr);
  if (st && !early.empty()) st = co_await task::WithContext(ctx, sendEarly(s, early));
  if (!st) co_return Fail(dialError(network, addr, st.error()));
  co_return net::TcpConn::Make(std::move(s), addr);
}

}  // namespace core::component::dialer
