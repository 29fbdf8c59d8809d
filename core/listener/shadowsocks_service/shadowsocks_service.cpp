/*
 * Picks by cipher name which of two listeners serves a Shadowsocks inbound. For "none", AEAD and
 * 2022 names it builds a handler over the two queues, gives it to a decoding service and passes
 * that service to the shared Serve, which opens the sockets. What the service decodes comes back
 * through the handler. Other names go to the older New with the same additions.
 */
#include "core/listener/shadowsocks_service/shadowsocks_service.hpp"

#include <boost/algorithm/string/split.hpp>

#include "core/common/format/format.hpp"
#include "core/common/task/context.hpp"
#include "core/listener/base.hpp"
#include "core/listener/shadowsocks/shadowsocks.hpp"
#include "core/transport/uot/uot.hpp"

namespace core::listener::shadowsocks_service {

namespace ss = transport::shadowsocks::method;
namespace socks5 = transport::socks5;

Task<void> queueHandler::NewConnection(Context ctx, net::ConnPtr conn, net::Addr source, socks5::Addr destination) {
  // The coroutine holds its own reference to the bridge, so the bridge outlives the suspended call
  // below even if this handler is destroyed meanwhile.
  auto h = h_;
  auto served = h->NewConnection(std::move(ctx), std::move(conn), std::move(source), std::move(destination));
  (void)co_await std::move(served);
}

void queueHandler::NewPacket(socks5::Addr destination, std::shared_ptr<constant::UDPPacket> packet) {
  h_->NewPacket(destination, std::move(packet));
}

Result<constant::MultiAddrListenerPtr> New(const config::ShadowsocksServer& cfg, constant::TCPQueue tcpIn,
                                           constant::UDPQueue udpIn, std::optional<Additions> additions) {
  if (!additions) {
    additions = Additions{adapter::inbound::WithInName("DEFAULT-SHADOWSOCKS"), adapter::inbound::WithSpecialRules("")};
  }
  const auto& c = cfg.Cipher;
  if (c != "none" && !ss::IsAEAD(c) && !ss::Is2022(c)) {
    return shadowsocks::New(cfg, std::move(tcpIn), std::move(udpIn), std::move(*additions));
  }

  auto handler = std::make_shared<queueHandler>(std::move(tcpIn), std::move(udpIn), std::move(*additions));
  auto service = ss::NewService(c, cfg.Password, kUDPTimeout, listener::shadowsocksHandshakeTimeout, handler);
  if (!service) return Fail(service.error());
  return shadowsocks::Serve(cfg, std::move(*service));
}

}  // namespace core::listener::shadowsocks_service
