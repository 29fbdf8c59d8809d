// The built-in adapter that connects to the destination itself: DIRECT (and COMPATIBLE, which
// differs only in name and type). Streams are dialed with the outbound dialer through the
// resolver current at the dial; UDP goes out of one unconnected socket, each datagram to where
// the caller writes it.
//
//   auto d = NewDirect();
//   auto c = co_await d->DialContext(ctx, metadata, {});   // "tcp" to metadata->RemoteAddress()
#pragma once

#include <memory>

#include "core/adapter/outbound/base.hpp"

namespace core::adapter::outbound {

class Direct final : public Base {
 public:
  explicit Direct(BaseOption option) : Base(std::move(option)) {}

  // A TCP connection to the destination (host name or address); dial failures are returned
  // as the dialer reports them.
  Task<Result<ConnPtr>> DialContext(Context ctx, MetadataPtr metadata, constant::DialOptions opts) override;
  // An unconnected UDP socket on any local address and port.
  Task<Result<PacketConnPtr>> ListenPacketContext(Context ctx, MetadataPtr metadata,
                                                  constant::DialOptions opts) override;
};

// "DIRECT", type Direct, UDP on.
std::shared_ptr<Direct> NewDirect();
// "COMPATIBLE", type Compatible, UDP on; otherwise exactly DIRECT.
std::shared_ptr<Direct> NewCompatible();

}  // namespace core::adapter::outbound
