// The built-in adapter that carries nothing: REJECT (and PASS, which differs only in name and
// type). Its streams end at the first read or write; its packet connections drop every
// datagram. It never fails.
//
//   auto r = NewReject();
//   auto c = co_await r->DialContext(ctx, metadata, {});   // reads and writes give ErrEOF
#pragma once

#include <memory>

#include "core/adapter/outbound/base.hpp"

namespace core::adapter::outbound {

class Reject final : public Base {
 public:
  explicit Reject(BaseOption option) : Base(std::move(option)) {}

  // The shared connection that carries nothing, wrapped for this adapter.
  Task<Result<ConnPtr>> DialContext(Context ctx, MetadataPtr metadata, constant::DialOptions opts) override;
  // The shared packet connection that drops every datagram, wrapped for this adapter.
  Task<Result<PacketConnPtr>> ListenPacketContext(Context ctx, MetadataPtr metadata,
                                                  constant::DialOptions opts) override;
};

// "REJECT", type Reject, UDP on.
std::shared_ptr<Reject> NewReject();
// "PASS", type Pass, UDP on; otherwise exactly REJECT.
std::shared_ptr<Reject> NewPass();

}  // namespace core::adapter::outbound
