#include "core/listener/mixed/mixed.hpp"

#include "core/adapter/outbound/base.hpp"

namespace core::listener::mixed {

namespace {

Task<void> handleConn(net::ConnPtr conn, constant::TCPQueue in, http::AuthCachePtr cache, Additions additions) {
  adapter::outbound::tcpKeepAlive(conn);
  auto bc = net::NewBufferedConn(conn);
  (void)bc->SetReadDeadline(std::chrono::steady_clock::now() + handshakeTimeout);
  auto head = co_await bc->Peek(1);
  (void)bc->SetReadDeadline({});
  if (head.data.empty()) {
    (void)bc->Close();
    co_return;
  }
  switch (head.data[0]) {
    case 4:
      co_await socks::HandleSocks4(bc, std::move(in), std::move(additions));
      break;
    case 5:
      co_await socks::HandleSocks5(bc, std::move(in), std::move(additions));
      break;
    default:
      co_await http::HandleConn(bc, std::move(in), std::move(cache), std::move(additions));
  }
}

}  // namespace

Result<std::shared_ptr<Listener>> Listener::New(std::string addr, constant::TCPQueue in, Additions additions) {
  if (additions.empty()) additions = socks::defaultAdditions("DEFAULT-MIXED");
  auto l = std::make_shared<Listener>();
  l->cache_ = http::NewAuthCache();
  auto handle = [in, cache = l->cache_, additions](net::ConnPtr c) {
    return handleConn(std::move(c), in, cache, additions);
  };
  if (auto st = l->serve(std::move(addr), InboundListenOptions(), handle, "mixed conn"); !st) return Fail(st.error());
  return l;
}

}  // namespace core::listener::mixed
