#include "core/listener/redir/redir.hpp"

#include "core/adapter/outbound/base.hpp"
#include "core/listener/accept.hpp"
#include "core/listener/socks/socks.hpp"
#include "core/transport/socks5/socks5.hpp"

namespace core::listener::redir {

namespace {

Task<void> handleRedir(net::ConnPtr conn, constant::TCPQueue in, Additions additions) {
  auto dst = parserPacket(*conn);
  if (!dst) {
    (void)conn->Close();
    co_return;
  }
  adapter::outbound::tcpKeepAlive(conn);
  auto ctx = adapter::inbound::NewSocket(transport::socks5::ParseAddrToSocksAddr(*dst), conn, constant::Type::REDIR,
                                         additions);
  if (!co_await in->Send(ctx)) (void)conn->Close();
}

}  // namespace

Result<std::shared_ptr<Listener>> Listener::New(std::string addr, constant::TCPQueue in, Additions additions) {
  auto at = net::ParseAddrPort(addr);
  if (!at) {
    auto split = net::SplitHostPort(addr);
    if (!split) return Fail(split.error());
    at = net::ParseAddrPort(net::JoinHostPort(split->first.empty() ? "0.0.0.0" : split->first, split->second));
    if (!at) return Fail(at.error());
  }
  // A plain socket: redirected connections carry no Fast Open data.
  auto ln = net::ListenTcp(*at);
  if (!ln) return Fail(ln.error());
  if (additions.empty()) additions = socks::defaultAdditions("DEFAULT-REDIR");
  auto l = std::shared_ptr<Listener>(new Listener());
  l->listener_ = std::move(*ln);
  l->addr_ = std::move(addr);
  StartAcceptLoop(
      l->listener_, l->closed_, [in, additions](net::ConnPtr c) { return handleRedir(std::move(c), in, additions); },
      "redir conn");
  return l;
}

Listener::~Listener() { (void)Close(); }

Status Listener::Close() {
  closed_->store(true);
  return listener_->Close();
}

}  // namespace core::listener::redir
