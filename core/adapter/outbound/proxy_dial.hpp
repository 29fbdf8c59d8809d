// What the HTTP and SOCKS5 adapters share on their way to a proxy server: the TLS client
// settings from their options, the TLS handshake with its own time limit, the dial through
// a Dialer that closes the server connection on every failing way out, and streamAdapter, the
// base that offers their stream operations around their own handshake.
//
//   auto cfg = newTLSConfig(server, skipCertVerify, fingerprint);       // Result<tls::ConfigPtr>
//   auto c = co_await dialServer(ctx, *dialer, *this, [&](net::ConnPtr c) { return handshake(ctx, c); });
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>

#include "core/adapter/outbound/base.hpp"
#include "core/adapter/outbound/basic_option.hpp"
#include "core/component/tls/config.hpp"
#include "core/transport/gun/gun.hpp"

namespace core::adapter::outbound {

namespace tls = component::tls;

// The limit of a TLS handshake with a proxy server, whatever the caller's context allows.
inline constexpr std::chrono::seconds proxyTLSHandshakeTimeout{5};

// A TLS client configuration for a proxy server: that server name, verification skipped when
// asked, and with a fingerprint the pin alone decides (a bad fingerprint is the error);
// otherwise the roots are the trusted pool.
Result<tls::ConfigPtr> newTLSConfig(std::string serverName, bool skipCertVerify, std::string_view fingerprint);

// Wraps c in a TLS client and runs the handshake within proxyTLSHandshakeTimeout (and ctx);
// a failure reads "<addr> connect error: <why>". c stays the caller's to close.
Task<Result<net::ConnPtr>> clientTLS(Context ctx, net::ConnPtr c, const tls::Config& cfg, std::string addr);

// The Base values of an adapter with a server: the name, "server:port", the type, the UDP flag
// and the settings of BasicOption; XUDP off.
BaseOption serverBaseOption(const BasicOption& basic, std::string name, std::string_view server, uint16_t port,
                            AdapterType type, bool udp);

// A Dialer with the adapter's settings over opts (the system dialer).
DialerPtr newDialer(const Base& adapter, constant::DialOptions opts);

// Dials the adapter's server over "tcp" (a failure reads "<addr> connect error: <why>"),
// switches keep-alive on and runs handshake on the connection, which is closed unless the
// handshake succeeds. The stream handshake returns comes back wrapped by NewConn.
using StreamHandshake = std::function<Task<Result<net::ConnPtr>>(net::ConnPtr)>;
Task<Result<ConnPtr>> dialServer(Context ctx, constant::Dialer& dialer, const Base& adapter, StreamHandshake handshake);

// The dial function of a proxy's shared gRPC transport: "tcp" to the adapter's server with its
// own settings and keep-alive; a failure reads "<addr> connect error: <why>".
transport::gun::DialFunc grpcDialFunc(const Base& adapter);

// An adapter whose streams are its handshake (streamConn) run on a TCP connection to its
// server; the server is reached through the caller's dialer too.
class streamAdapter : public Base {
 public:
  using Base::Base;

  // The handshake on a stream already open to the server; returns the stream to use from
  // then on.
  Task<Result<net::ConnPtr>> StreamConn(net::ConnPtr c, MetadataPtr metadata) override;
  Task<Result<ConnPtr>> DialContext(Context ctx, MetadataPtr metadata, constant::DialOptions opts) override;
  Task<Result<ConnPtr>> DialContextWithDialer(Context ctx, DialerPtr dialer, MetadataPtr metadata) override;
  bool SupportWithDialer() const override { return true; }

 protected:
  // StreamConn bounded by ctx.
  virtual Task<Result<net::ConnPtr>> streamConn(Context ctx, net::ConnPtr c, MetadataPtr metadata) = 0;
};

}  // namespace core::adapter::outbound
