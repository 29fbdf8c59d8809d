/*
 * Turns a dial or listen request into one call of the shared dialer and wraps the result with the
 * adapter, so that the connection names it in its chain. Both paths build their options in
 * directOptions and pass an error on unchanged before any wrapping.
 */
#include "core/adapter/outbound/direct.hpp"

#include "core/component/dialer/dialer.hpp"
#include "core/component/resolver/resolver.hpp"

namespace core::adapter::outbound {
namespace {

namespace dialer = component::dialer;
namespace resolver = component::resolver;

// The caller's options, then the resolver current now, then the adapter's own settings.
constant::DialOptions directOptions(const Base& base, constant::DialOptions opts) {
  // Loaded on each call, not at construction: an adapter that already exists picks up a resolver
  // stored later.
  opts.push_back(dialer::WithResolver(resolver::DefaultResolver.load()));
  return base.DialOptions(std::move(opts));
}

}  // namespace

Task<Result<ConnPtr>> Direct::DialContext(Context ctx, MetadataPtr metadata, constant::DialOptions opts) {
  auto c = co_await dialer::DialContext(ctx, "tcp", metadata->RemoteAddress(), directOptions(*this, std::move(opts)));
  if (!c) co_return Fail(c.error());
  // Set while c still holds the connection; the next line moves it away.
  tcpKeepAlive(*c);
  co_return NewConn(std::move(*c), *this);
}

Task<Result<PacketConnPtr>> Direct::ListenPacketContext(Context ctx, MetadataPtr, constant::DialOptions opts) {
  auto pc = co_await dialer::ListenPacket(ctx, "udp", "", directOptions(*this, std::move(opts)));
  if (!pc) co_return Fail(pc.error());
  co_return newPacketConn(std::move(*pc), *this);
}

std::shared_ptr<Direct> NewDirect() { return std::make_shared<Direct>(builtinOption("DIRECT", AdapterType::Direct)); }
std::shared_ptr<Direct> NewCompatible() {
  return std::make_shared<Direct>(builtinOption("COMPATIBLE", AdapterType::Compatible));
}

}  // namespace core::adapter::outbound
