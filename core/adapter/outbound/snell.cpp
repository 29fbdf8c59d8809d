/*
 * Connects to a Snell server and writes the request header that names the target or opens a UDP
 * session. Each path wraps a server connection through snellStream and then sends one header
 * before handing the stream on. Version 2 dials without extra options draw on a pool whose factory
 * prepares streams without a header, as the target is known only at the dial. Other TCP dials go
 * through streamAdapter, while packet connections always dial anew.
 */
#include "core/adapter/outbound/snell.hpp"

#include <charconv>

#include "core/common/format/format.hpp"
#include "core/component/dialer/dialer.hpp"
#include "core/transport/snell/packet.hpp"

namespace core::adapter::outbound {

namespace snell = transport::snell;

namespace {

// Accepts only a string that is a complete decimal port: "443" gives 443, while "", "80x" and
// "70000" (too large for 16 bits) all give 0.
uint16_t portNumber(const std::string& text) {
  uint16_t port = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), port);
  return ec == std::errc() && end == text.data() + text.size() ? port : 0;
}

}  // namespace

// The factory captures this, so a version 2 adapter has to stay at one address; NewSnell builds it
// in place inside a shared_ptr.
Snell::Snell(BaseOption base, std::string psk, int version, simpleObfsOption obfs)
    : streamAdapter(std::move(base)), psk_(std::move(psk)), version_(version), obfs_(std::move(obfs)) {
  if (version_ != snell::Version2) return;
  // The pool's factory dials with the adapter's own options; the pool lives as long as the
  // adapter, so the captured pointer stays valid for every call it makes.
  snell::Pool::Factory factory = [this](Context ctx) -> Task<Result<snell::SnellPtr>> {
    // Pooled connections are dialled with empty options because any later request may receive
    // them; this is why DialContext bypasses the pool when the caller passes options.
    auto c = co_await component::dialer::DialContext(ctx, "tcp", Addr(), DialOptions({}));
    if (!c) co_return Fail(c.error());
    tcpKeepAlive(*c);
    co_return snellStream(std::move(*c));
  };
  pool_.emplace(std::move(factory));
}

Result<std::shared_ptr<Snell>> NewSnell(const SnellOption& option) {
  auto base = serverBaseOption(option.Basic, option.Name, option.Server, option.Port, AdapterType::Snell, option.UDP);
  const std::string addr = base.Addr;
  simpleObfsOption obfs;
  common::structure::Decoder decoder(common::structure::DecoderOption{.TagKey = "obfs", .WeakTyping = true});
  if (auto st = decoder.Decode(option.ObfsOpts, &obfs); !st) {
    return Fail(Errorf("snell %s initialize obfs error: %w", addr, st.error()));
  }
  // An empty mode is valid and, like "tls" and "http", is passed on to simpleObfsConn.
  if (!obfs.Mode.empty() && obfs.Mode != "tls" && obfs.Mode != "http") {
    return Fail(Errorf("snell %s obfs mode error: %s", addr, obfs.Mode));
  }
  // A version of 0 counts as unset and becomes Version1. It is replaced before the UDP check, so
  // an entry with UDP on and no version fails as version 1 rather than slipping through.
  int version = option.Version == 0 ? snell::Version1 : option.Version;
  if ((version == snell::Version1 || version == snell::Version2) && option.UDP) {
    return Fail(Errorf("snell version %d not support UDP", version));
  }
  if (version < snell::Version1 || version > snell::Version3) return Fail(Errorf("snell version error: %d", version));
  return std::make_shared<Snell>(std::move(base), option.Psk, version, std::move(obfs));
}

snell::SnellPtr Snell::snellStream(net::ConnPtr c) const {
  return snell::StreamConn(simpleObfsConn(std::move(c), obfs_, Addr()), psk_, version_);
}

Task<Result<net::ConnPtr>> Snell::streamConn(Context ctx, net::ConnPtr c, MetadataPtr metadata) {
  (void)ctx;
  auto s = snellStream(std::move(c));
  // The header depends on the network: a UDP request opens a session without naming a target, any
  // other request sends host and port.
  if (metadata->NetWork == constant::NetWork::UDP) {
    auto st = co_await snell::WriteUDPHeader(*s, version_);
    if (!st) co_return Fail(st.error());
  } else {
    auto st = co_await snell::WriteHeader(*s, metadata->String(), portNumber(metadata->DstPort), version_);
    if (!st) co_return Fail(st.error());
  }
  co_return net::ConnPtr(s);
}

Task<Result<ConnPtr>> Snell::DialContext(Context ctx, MetadataPtr metadata, constant::DialOptions opts) {
  if (pool_ && opts.empty()) {
    auto c = co_await pool_->Get();
    if (!c) co_return Fail(c.error());
    auto st = co_await snell::WriteHeader(**c, metadata->String(), portNumber(metadata->DstPort), version_);
    if (!st) {
      (void)(*c)->Close();
      co_return Fail(st.error());
    }
    co_return NewConn(std::move(*c), *this);
  }
  co_return co_await streamAdapter::DialContext(ctx, std::move(metadata), std::move(opts));
}

Task<Result<PacketConnPtr>> Snell::ListenPacketContext(Context ctx, MetadataPtr metadata, constant::DialOptions opts) {
  co_return co_await ListenPacketWithDialer(ctx, newDialer(*this, std::move(opts)), std::move(metadata));
}

Task<Result<PacketConnPtr>> Snell::ListenPacketWithDialer(Context ctx, DialerPtr dialer, MetadataPtr metadata) {
  (void)metadata;
  auto c = co_await dialer->DialContext(ctx, "tcp", Addr());
  if (!c) co_return Fail(c.error());
  tcpKeepAlive(*c);
  // Passes a copy of the connection pointer, keeping *c usable for the close below if the header
  // cannot be written.
  auto s = snellStream(*c);
  auto st = co_await snell::WriteUDPHeader(*s, version_);
  if (!st) {
    (void)(*c)->Close();
    co_return Fail(st.error());
  }
  co_return newPacketConn(std::make_shared<snell::packetConn>(std::move(s)), *this);
}

}  // namespace core::adapter::outbound
