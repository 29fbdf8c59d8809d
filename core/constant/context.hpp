// The contexts that carry a unit of work through the tunnel.
//
//   co_await tcpQueue.Send(ctx);                   // a ConnContextPtr from a listener
//   log("[%s] %s", ctx->ID().String(), ctx->Metadata()->RemoteAddress());
#pragma once

#include <memory>

#include "core/common/uuid/uuid.hpp"
#include "core/constant/metadata.hpp"

namespace core::common::net {
class BufferedConn;
}  // namespace core::common::net

namespace core::constant {

// Anything with an identifier: how the tunnel hands a connection's or a UDP session's context
// to metadata resolution.
class PlainContext {
 public:
  virtual ~PlainContext() = default;
  // A random version-4 UUID drawn when the context was made.
  virtual common::uuid::UUID ID() const = 0;
};

// One accepted TCP connection: the unit of work on the tunnel's TCP queue.
class ConnContext : public PlainContext {
 public:
  // The accepted client connection, able to peek.
  virtual std::shared_ptr<net::BufferedConn> Conn() const = 0;
  virtual MetadataPtr Metadata() const = 0;
};
using ConnContextPtr = std::shared_ptr<ConnContext>;

}  // namespace core::constant
