/*
 * Carries an adapter from its options to a usable stream on its server. streamAdapter builds a
 * dialer, or takes the caller's, and passes it with its own handshake to dialServer, which dials,
 * runs the handshake and wraps the result. The gRPC path returns the bare connection and leaves
 * the protocol to the transport. Failures to connect are prefixed with the server address, while
 * handshake errors pass through dialServer unchanged.
 */
#include "core/adapter/outbound/proxy_dial.hpp"

#include "core/common/format/format.hpp"
#include "core/component/dialer/dialer.hpp"
#include "core/component/tls/handshake.hpp"

namespace core::adapter::outbound {

Result<tls::ConfigPtr> newTLSConfig(std::string serverName, bool skipCertVerify, std::string_view fingerprint) {
  return tls::NewClientConfig(std::move(serverName), skipCertVerify, fingerprint);
}

Task<Result<net::ConnPtr>> clientTLS(Context ctx, net::ConnPtr c, const tls::Config& cfg, std::string addr) {
  auto fail = [&](const Error& e) { return Fail(Errorf("%s connect error: %w", addr, e)); };
  auto t = co_await tls::HandshakeClient(ctx, std::move(c), cfg, "", proxyTLSHandshakeTimeout);
  if (!t) co_return fail(t.error());
  co_return net::ConnPtr(*t);
}

BaseOption serverBaseOption(const BasicOption& basic, std::string name, std::string_view server, uint16_t port,
                            AdapterType type, bool udp) {
  return BaseOption{
      .Name = std::move(name),
      .Addr = net::JoinHostPort(server, std::to_string(port)),
      .Type = type,
      .UDP = udp,
      .XUDP = false,
      .TFO = basic.TFO,
      .Interface = basic.Interface,
      .RoutingMark = basic.RoutingMark,
      .Prefer = constant::NewDNSPrefer(basic.IPVersion),
  };
}

DialerPtr newDialer(const Base& adapter, constant::DialOptions opts) {
  return std::make_shared<component::dialer::Dialer>(
      component::dialer::NewDialer(adapter.DialOptions(std::move(opts))));
}

Task<Result<ConnPtr>> dialServer(Context ctx, constant::Dialer& dialer, const Base& adapter,
                                 StreamHandshake handshake) {
  auto c = co_await dialer.DialContext(ctx, "tcp", adapter.Addr());
  if (!c) co_return Fail(Errorf("%s connect error: %w", adapter.Addr(), c.error()));
  tcpKeepAlive(*c);
  // Must follow the successful dial and precede the handshake: from here each way out closes the
  // connection until Keep is called.
  connCloser closer(*c);
  // The handshake gets its own copy of the pointer, so closer can still close the connection if it
  // fails.
  auto s = co_await handshake(*c);
  if (!s) co_return Fail(s.error());
  closer.Keep();
  co_return NewConn(std::move(*s), adapter);
}

namespace {

// The dial of a shared gRPC transport: the server with the adapter's own settings, never
// bounded by the connection that happened to need it.
Task<Result<net::ConnPtr>> grpcDial(DialerPtr dialer, std::string addr) {
  // The background context keeps the shared transport alive when the request that opened it is
  // cancelled.
  auto c = co_await dialer->DialContext(Context::Background(), "tcp", addr);
  if (!c) co_return Fail(Errorf("%s connect error: %s", addr, c.error().Message()));
  tcpKeepAlive(*c);
  co_return std::move(*c);
}

}  // namespace

transport::gun::DialFunc grpcDialFunc(const Base& adapter) {
  // The dialer and address are captured by value when the function is made, so later calls do not
  // touch the adapter. The context and both strings passed by the transport are ignored.
  return [dialer = newDialer(adapter, {}), addr = adapter.Addr()](Context, std::string, std::string) {
    return grpcDial(dialer, addr);
  };
}

Task<Result<net::ConnPtr>> streamAdapter::StreamConn(net::ConnPtr c, MetadataPtr metadata) {
  // This entry point has no context to pass on, so the handshake gets no deadline or cancellation
  // from here.
  return streamConn(Context::Background(), std::move(c), std::move(metadata));
}

Task<Result<ConnPtr>> streamAdapter::DialContext(Context ctx, MetadataPtr metadata, constant::DialOptions opts) {
  co_return co_await DialContextWithDialer(ctx, newDialer(*this, std::move(opts)), std::move(metadata));
}

Task<Result<ConnPtr>> streamAdapter::DialContextWithDialer(Context ctx, DialerPtr dialer, MetadataPtr metadata) {
  // A named handshake: GCC 12 destroys a capturing lambda made inside a co_await expression twice.
  StreamHandshake handshake = [this, ctx, metadata](net::ConnPtr c) { return streamConn(ctx, std::move(c), metadata); };
  // Awaiting here keeps dialer in this coroutine's frame until dialServer, which holds only a
  // reference to it, has finished.
  co_return co_await dialServer(ctx, *dialer, *this, std::move(handshake));
}

}  // namespace core::adapter::outbound
