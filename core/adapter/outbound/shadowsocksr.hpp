// The ShadowsocksR adapter: obfs plugin, Shadowsocks stream cipher and protocol plugin over
// TCP; UDP as cipher datagrams with the protocol's datagram form.
//
//   auto ssr = NewShadowSocksR(option);            // Result<std::shared_ptr<ShadowSocksR>>
//   auto c = co_await (*ssr)->DialContext(ctx, metadata, {});
#pragma once

#include <memory>

#include "core/adapter/outbound/proxy_dial.hpp"
#include "core/adapter/outbound/shadowsocksr_option.hpp"
#include "core/common/errors/errors.hpp"
#include "core/transport/shadowsocks/core/cipher.hpp"
#include "core/transport/ssr/obfs/obfs.hpp"
#include "core/transport/ssr/protocol/protocol.hpp"

namespace core::adapter::outbound {

class ShadowSocksR final : public streamAdapter {
 public:
  ShadowSocksR(BaseOption base, transport::shadowsocks::core::CipherPtr cipher, transport::ssr::obfs::ObfsPtr obfs,
               transport::ssr::protocol::ProtocolPtr protocol)
      : streamAdapter(std::move(base)),
        cipher_(std::move(cipher)),
        obfs_(std::move(obfs)),
        protocol_(std::move(protocol)) {}

  Task<Result<PacketConnPtr>> ListenPacketContext(Context ctx, MetadataPtr metadata,
                                                  constant::DialOptions opts) override;
  Task<Result<PacketConnPtr>> ListenPacketWithDialer(Context ctx, DialerPtr dialer, MetadataPtr metadata) override;

 private:
  Task<Result<net::ConnPtr>> streamConn(Context ctx, net::ConnPtr c, MetadataPtr metadata) override;

  transport::shadowsocks::core::CipherPtr cipher_;
  transport::ssr::obfs::ObfsPtr obfs_;
  transport::ssr::protocol::ProtocolPtr protocol_;
};

Result<std::shared_ptr<ShadowSocksR>> NewShadowSocksR(const ShadowSocksROption& option);

}  // namespace core::adapter::outbound
