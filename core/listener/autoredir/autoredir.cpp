/*
 * Turns each accepted connection into a tunnel record: the handler asks the current lookup
 * function for the destination, wraps the connection with it and sends the result to the TCP
 * queue. If a step fails, the connection is closed. Listener and handlers share the lookup slot,
 * so SetLookupFunc also reaches a listener that is already accepting.
 */
#include "core/listener/autoredir/autoredir.hpp"

#include "core/adapter/outbound/base.hpp"
#include "core/listener/socks/socks.hpp"
#include "core/log/log.hpp"

namespace core::listener::autoredir {

namespace {

using Lookup = std::atomic<std::shared_ptr<const LookupFunc>>;

Task<void> handleRedir(net::ConnPtr conn, std::shared_ptr<Lookup> lookup, constant::TCPQueue in, Additions additions) {
  // This copy keeps the function alive during the call even if SetLookupFunc replaces it
  // meanwhile.
  auto f = lookup->load();
  // Null until the first SetLookupFunc; the second test catches an empty function that was set.
  if (!f || !*f) {
    log::Errorln("[Auto Redirect] lookup function is nil");
    (void)conn->Close();
    co_return;
  }
  auto client = conn->RemoteAddr().ip;
  auto dst = client ? (*f)(*client) : Result<transport::socks5::Addr>(Fail(Error("no client address")));
  if (!dst) {
    log::Warnln("[Auto Redirect] %v", dst.error());
    (void)conn->Close();
    co_return;
  }
  adapter::outbound::tcpKeepAlive(conn);
  auto ctx = adapter::inbound::NewSocket(dst->View(), conn, constant::Type::REDIR, additions);
  if (!co_await in->Send(ctx)) (void)conn->Close();
}

}  // namespace

Result<std::shared_ptr<Listener>> Listener::New(std::string addr, constant::TCPQueue in, Additions additions) {
  if (additions.empty()) additions = socks::defaultAdditions("DEFAULT-REDIR");
  auto l = std::make_shared<Listener>();
  // Captures the slot, not the listener, so handlers do not keep the listener alive.
  auto handle = [lookup = l->lookup_, in, additions](net::ConnPtr c) {
    return handleRedir(std::move(c), lookup, in, additions);
  };
  // A plain socket, as for the redirect listener.
  if (auto st = l->serve(std::move(addr), {}, handle, "auto redirect conn"); !st) return Fail(st.error());
  return l;
}

void Listener::SetLookupFunc(LookupFunc f) { lookup_->store(std::make_shared<const LookupFunc>(std::move(f))); }

}  // namespace core::listener::autoredir
