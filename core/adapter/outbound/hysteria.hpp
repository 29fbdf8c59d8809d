// The Hysteria outbound adapter: one Hysteria client (one QUIC connection, opened on the first
// request) serving TCP as streams and UDP as sessions of that connection, its sockets opened
// through the core's dialer and its server resolved by the proxy-server lookup.
//
//   auto h = NewHysteria(option);                      // Result<std::shared_ptr<Hysteria>>
//   auto c = co_await (*h)->DialContext(ctx, metadata, {});
#pragma once

#include <memory>
#include <string_view>
#include <utility>

#include "core/adapter/outbound/base.hpp"
#include "core/adapter/outbound/hysteria_option.hpp"
#include "core/common/errors/errors.hpp"
#include "core/transport/hysteria/core/client.hpp"

namespace core::adapter::outbound {

class Hysteria final : public Base {
 public:
  Hysteria(BaseOption base, transport::hysteria::core::ClientPtr client);

  Task<Result<ConnPtr>> DialContext(Context ctx, MetadataPtr metadata, constant::DialOptions opts) override;
  Task<Result<PacketConnPtr>> ListenPacketContext(Context ctx, MetadataPtr metadata,
                                                  constant::DialOptions opts) override;

  const transport::hysteria::core::Client& client() const { return *client_; }

 private:
  transport::hysteria::core::ClientPtr client_;
};

// Builds the adapter from its decoded option record.
Result<std::shared_ptr<Hysteria>> NewHysteria(const HysteriaOption& option);

// A rate in bytes per second: a plain integer means megabits per second; otherwise a number,
// optional blanks, an optional unit K, M, G or T (powers of 1024) and "bps" (bits) or "Bps"
// (bytes). Nothing for anything else or a rate of 0.
std::optional<uint64_t> StringToBps(std::string_view s);

// The upload and download rates of the option, in bytes per second.
Result<std::pair<uint64_t, uint64_t>> Speed(const HysteriaOption& option);

}  // namespace core::adapter::outbound
