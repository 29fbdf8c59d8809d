// The Snell adapter: TCP through a Snell server (versions 1 to 3, optionally behind
// simple-obfs), version 2 reusing idle pooled connections, UDP with version 3.
//
//   auto s = NewSnell(option);                                   // Result<std::shared_ptr<Snell>>
//   auto c = co_await (*s)->DialContext(ctx, metadata, {});
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "core/adapter/outbound/obfs_option.hpp"
#include "core/adapter/outbound/proxy_dial.hpp"
#include "core/adapter/outbound/snell_option.hpp"
#include "core/common/errors/errors.hpp"
#include "core/transport/snell/pool.hpp"

namespace core::adapter::outbound {

class Snell final : public streamAdapter {
 public:
  Snell(BaseOption base, std::string psk, int version, simpleObfsOption obfs);

  // Version 2 without extra dial options takes a pooled connection.
  Task<Result<ConnPtr>> DialContext(Context ctx, MetadataPtr metadata, constant::DialOptions opts) override;
  Task<Result<PacketConnPtr>> ListenPacketContext(Context ctx, MetadataPtr metadata,
                                                  constant::DialOptions opts) override;
  Task<Result<PacketConnPtr>> ListenPacketWithDialer(Context ctx, DialerPtr dialer, MetadataPtr metadata) override;
  bool SupportUOT() const override { return true; }
  // The version 2 connection pool; nullptr for the other versions.
  const transport::snell::Pool* ConnPool() const { return pool_ ? &*pool_ : nullptr; }

 private:
  Task<Result<net::ConnPtr>> streamConn(Context ctx, net::ConnPtr c, MetadataPtr metadata) override;
  // The stream stack on a connection to the server: obfs, encryption, Snell.
  transport::snell::SnellPtr snellStream(net::ConnPtr c) const;

  std::string psk_;
  int version_;
  simpleObfsOption obfs_;
  std::optional<transport::snell::Pool> pool_;  // version 2 only
};

// Builds the adapter; fails with "snell ADDR obfs mode error: MODE", "snell version N not
// support UDP" or "snell version error: N".
Result<std::shared_ptr<Snell>> NewSnell(const SnellOption& option);

}  // namespace core::adapter::outbound
