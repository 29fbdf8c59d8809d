// The TUIC outbound adapter: TCP and UDP through a pool of TUIC clients, each with its own QUIC
// connection to the server and its own packet socket opened through the dialer.
//
//   auto t = NewTuic(option);                        // Result<std::shared_ptr<Tuic>>
//   auto c = co_await (*t)->DialContext(ctx, metadata, {});
#pragma once

#include <memory>

#include "core/adapter/outbound/base.hpp"
#include "core/adapter/outbound/tuic_option.hpp"
#include "core/common/errors/errors.hpp"
#include "core/transport/tuic/pool.hpp"

namespace core::adapter::outbound {

class Tuic final : public Base {
 public:
  Tuic(BaseOption base, transport::tuic::ClientOption client);

  Task<Result<ConnPtr>> DialContext(Context ctx, MetadataPtr metadata, constant::DialOptions opts) override;
  Task<Result<ConnPtr>> DialContextWithDialer(Context ctx, DialerPtr dialer, MetadataPtr metadata) override;
  Task<Result<PacketConnPtr>> ListenPacketContext(Context ctx, MetadataPtr metadata,
                                                  constant::DialOptions opts) override;
  Task<Result<PacketConnPtr>> ListenPacketWithDialer(Context ctx, DialerPtr dialer, MetadataPtr metadata) override;
  bool SupportWithDialer() const override { return true; }

  // The options every client of the pool gets.
  const transport::tuic::ClientOption& ClientOption() const { return option_; }

 private:
  // Opens the packet socket of a new QUIC connection towards the resolved server.
  transport::tuic::DialFunc dialFunc() const;

  transport::tuic::ClientOption option_;
  transport::tuic::PoolClientPtr client_;
};

// Builds the adapter from its decoded option record. Fails only on a CA that cannot be read or
// is not PEM, or a fingerprint that does not parse.
Result<std::shared_ptr<Tuic>> NewTuic(const TuicOption& option);

}  // namespace core::adapter::outbound
