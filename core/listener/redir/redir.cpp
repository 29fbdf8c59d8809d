#include "core/listener/redir/redir.hpp"

#include "core/adapter/outbound/base.hpp"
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
  if (additions.empty()) additions = socks::defaultAdditions("DEFAULT-REDIR");
  auto l = std::make_shared<Listener>();
  auto handle = [in, additions](net::ConnPtr c) { return handleRedir(std::move(c), in, additions); };
  // A plain socket: redirected connections carry no Fast Open data.
  if (auto st = l->serve(std::move(addr), {}, handle, "redir conn"); !st) return Fail(st.error());
  return l;
}

}  // namespace core::listener::redir
