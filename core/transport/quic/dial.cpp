/*
 * Implements the public Dial and Listen by moving their arguments on to the functions of the same
 * name in own.
 */
#include "core/transport/quic/own/dial.hpp"

namespace core::transport::quic {

Task<Result<ConnectionPtr>> Dial(Context ctx, net::PacketConnPtr pc, net::AddrPort remote, Config cfg) {
  co_return co_await own::Dial(std::move(ctx), std::move(pc), std::move(remote), std::move(cfg));
}

Result<ListenerPtr> Listen(net::PacketConnPtr pc, ServerConfig cfg) {
  return own::Listen(std::move(pc), std::move(cfg));
}

}  // namespace core::transport::quic
