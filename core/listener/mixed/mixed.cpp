#include "core/listener/mixed/mixed.hpp"

#include "core/adapter/outbound/base.hpp"
#include "core/listener/accept.hpp"

namespace core::listener::mixed {

namespace {

Task<void> handleConn(net::ConnPtr conn, constant::TCPQueue in, http::AuthCachePtr cache, Additions additions) {
  adapter::outbound::tcpKeepAlive(conn);
  auto bc = net::NewBufferedConn(conn);
  (void)bc->SetReadDeadline(std::chrono::steady_clock::now() + socks::handshakeTimeout);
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
  auto ln = adapter::inbound::Listen("tcp", addr);
  if (!ln) return Fail(ln.error());
  if (additions.empty()) additions = socks::defaultAdditions("DEFAULT-MIXED");
  auto l = std::shared_ptr<Listener>(new Listener());
  l->listener_ = std::move(*ln);
  l->addr_ = std::move(addr);
  l->cache_ = http::NewAuthCache();
  StartAcceptLoop(
      l->listener_, l->closed_,
      [in, cache = l->cache_, additions](net::ConnPtr c) { return handleConn(std::move(c), in, cache, additions); },
      "mixed conn");
  return l;
}

Listener::~Listener() { (void)Close(); }

Status Listener::Close() {
  closed_->store(true);
  return listener_->Close();
}

}  // namespace core::listener::mixed
