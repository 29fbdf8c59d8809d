// The listen function of every TCP listener of the core, with its TCP Fast Open switch.
#include <netinet/in.h>
#include <netinet/tcp.h>

#include <atomic>
#include <mutex>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "core/adapter/inbound/inbound.hpp"
#include "core/common/format/format.hpp"

namespace core::adapter::inbound {

namespace {

namespace asio = boost::asio;
using asio::ip::tcp;

// The shared listen configuration: its flag that switches TCP Fast Open off starts true.
std::atomic<bool> disableTFO{true};

// The queue of connections whose opening handshake may carry data.
constexpr int kFastOpenQueue = 256;

struct listenerState {
  std::mutex mu;  // guards the acceptor and closed; never held across a wait
  bool closed = false;
  tcp::acceptor acceptor;
  net::AddrPort local;
  explicit listenerState(common::task::Executor ex) : acceptor(std::move(ex)) {}
};

common::task::Task<Result<net::ConnPtr>> acceptOne(std::shared_ptr<listenerState> s) {
  {
    std::lock_guard l(s->mu);
    if (s->closed) co_return Fail(common::errors::ErrClosed);
  }
  auto token = asio::as_tuple(asio::use_awaitable);
  auto [ec, sock] = co_await asio::async_initiate<decltype(token), void(boost::system::error_code, tcp::socket)>(
      [&](auto h) {
        std::lock_guard l(s->mu);
        s->acceptor.async_accept(common::task::NewStrand(), std::move(h));
      },
      token);
  if (ec) {
    std::lock_guard l(s->mu);
    if (s->closed) co_return Fail(common::errors::ErrClosed);
    co_return Fail(Wrap(common::errors::FromErrorCode(ec), Sprintf("accept tcp %s", s->local)));
  }
  co_return net::TcpConn::Make(std::move(sock));
}

class listener final : public net::TcpListener {
 public:
  explicit listener(std::shared_ptr<listenerState> s) : s_(std::move(s)) {}
  ~listener() override { (void)Close(); }
  common::task::Task<Result<net::ConnPtr>> Accept() override { return acceptOne(s_); }
  net::AddrPort LocalAddr() const override { return s_->local; }
  Status Close() override {
    std::lock_guard l(s_->mu);
    if (s_->closed) return {};
    s_->closed = true;
    boost::system::error_code ec;
    s_->acceptor.close(ec);
    return {};
  }

 private:
  std::shared_ptr<listenerState> s_;
};

// The local address to bind: an IP host, or every address for an empty host.
Result<tcp::endpoint> bindAddress(std::string_view network, std::string_view address) {
  auto hp = net::SplitHostPort(address);
  if (!hp) return Fail(hp.error());
  auto port = net::ParseAddrPort(Sprintf("0.0.0.0:%s", hp->second));
  if (!port) return Fail(Errorf("invalid port %q", hp->second));
  net::IP ip = network == "tcp4" ? net::IP(net::IPv4::any()) : net::IP(net::IPv6::any());
  if (!hp->first.empty()) {
    if (hp->first == "localhost") {
      ip = network == "tcp6" ? net::IP(net::IPv6::loopback()) : net::IP(net::IPv4::loopback());
    } else {
      auto parsed = net::ParseIP(hp->first);
      if (!parsed) return Fail(Errorf("lookup %s: no such host", hp->first));
      ip = *parsed;
    }
  }
  if ((network == "tcp4" && !net::Unmap(ip).is_v4()) || (network == "tcp6" && ip.is_v4())) {
    return Fail(Errorf("address %s: no suitable address", address));
  }
  return tcp::endpoint(ip, port->port);
}

}  // namespace

void SetTfo(bool on) { disableTFO.store(!on); }
bool Tfo() { return !disableTFO.load(); }

Result<std::unique_ptr<net::TcpListener>> Listen(std::string_view network, std::string_view address) {
  if (network != "tcp" && network != "tcp4" && network != "tcp6") return Fail(Errorf("listen %s: unknown network", network));
  auto ep = bindAddress(network, address);
  if (!ep) return Fail(Errorf("listen %s %s: %w", network, address, ep.error()));
  auto s = std::make_shared<listenerState>(common::task::NewStrand());
  auto fail = [&](std::string_view step, const boost::system::error_code& ec) {
    return Fail(Wrap(common::errors::FromErrorCode(ec), Sprintf("listen %s %s: %s", network, address, step)));
  };
  boost::system::error_code ec;
  s->acceptor.open(ep->protocol(), ec);
  if (ec) return fail("socket", ec);
  s->acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (ep->address().is_v6() && ep->address().is_unspecified()) {
    s->acceptor.set_option(asio::ip::v6_only(network == "tcp6"), ec);
  }
  if (!disableTFO.load()) {
    int qlen = kFastOpenQueue;
    if (::setsockopt(s->acceptor.native_handle(), IPPROTO_TCP, TCP_FASTOPEN, &qlen, sizeof qlen) != 0) {
      return fail("setsockopt TCP_FASTOPEN", boost::system::error_code(errno, boost::system::system_category()));
    }
  }
  s->acceptor.bind(*ep, ec);
  if (ec) return fail("bind", ec);
  s->acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return fail("listen", ec);
  s->local = net::AddrPort::From(s->acceptor.local_endpoint(ec));
  return std::unique_ptr<net::TcpListener>(std::make_unique<listener>(std::move(s)));
}

}  // namespace core::adapter::inbound
