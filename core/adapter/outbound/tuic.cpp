/*
 * Turns TUIC options into a QUIC client setup and carries TCP and UDP through a client pool.
 * NewTuic does the translation, filling defaults and hashing the token; the adapter then keeps the
 * result and builds its pool from it. Calls without a dialer wrap their options in one and join
 * the dialer variants, which hand the pool dialFunc() for opening a socket when it needs one. The
 * session cache is shared by the adapters of the whole process.
 */
#include "core/adapter/outbound/tuic.hpp"

#include "core/adapter/outbound/proxy_dial.hpp"
#include "core/adapter/outbound/quic_trust.hpp"
#include "core/common/crypto/blake3.hpp"
#include "core/common/format/format.hpp"

// g++ 12 wrongly reports Asio's coroutine frame allocator as mismatched in this file's coroutines.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace core::adapter::outbound {

namespace tuic = transport::tuic;
namespace quic = transport::quic;

namespace {

// The session tickets of every TUIC server, so that a connection made after a configuration
// reload resumes (and, with reduce-rtt, sends its first requests in 0-RTT).
std::shared_ptr<quic::SessionCache> sessionCache() {
  // Initialized once, even under concurrent first calls. The holder is never deleted, so no
  // destructor runs at exit while connections might still use the cache.
  static auto* cache = new std::shared_ptr<quic::SessionCache>(std::make_shared<quic::SessionCache>());
  return *cache;
}

}  // namespace

// client_ is built from option_, because client has been moved from by then. This relies on
// option_ being declared before client_ in the class.
Tuic::Tuic(BaseOption base, tuic::ClientOption client)
    : Base(std::move(base)), option_(std::move(client)), client_(tuic::NewPoolClient(option_)) {}

// Copies the address and preference instead of capturing this, so the function does not depend on
// the adapter's lifetime. The function object itself must outlive a running call, as a coroutine
// lambda reads its captures through it.
tuic::DialFunc Tuic::dialFunc() const {
  return [addr = Addr(), prefer = Prefer()](
             Context ctx, DialerPtr dialer) -> Task<Result<std::pair<net::PacketConnPtr, net::AddrPort>>> {
    // Resolved on each call, so a new connection picks up a changed DNS answer. The address is
    // returned with the socket because the socket itself is opened for listening.
    auto server = co_await resolveUDPAddrWithPrefer(ctx, "udp", addr, prefer);
    if (!server) co_return Fail(server.error());
    auto pc = co_await dialer->ListenPacket(ctx, "udp", "", *server);
    if (!pc) co_return Fail(pc.error());
    co_return std::pair{std::move(*pc), *server};
  };
}

Task<Result<ConnPtr>> Tuic::DialContext(Context ctx, MetadataPtr metadata, constant::DialOptions opts) {
  co_return co_await DialContextWithDialer(ctx, newDialer(*this, std::move(opts)), std::move(metadata));
}

Task<Result<ConnPtr>> Tuic::DialContextWithDialer(Context ctx, DialerPtr dialer, MetadataPtr metadata) {
  auto c = co_await client_->DialContextWithDialer(ctx, std::move(metadata), std::move(dialer), dialFunc());
  if (!c) co_return Fail(c.error());
  co_return NewConn(std::move(*c), *this);
}

Task<Result<PacketConnPtr>> Tuic::ListenPacketContext(Context ctx, MetadataPtr metadata, constant::DialOptions opts) {
  co_return co_await ListenPacketWithDialer(ctx, newDialer(*this, std::move(opts)), std::move(metadata));
}

Task<Result<PacketConnPtr>> Tuic::ListenPacketWithDialer(Context ctx, DialerPtr dialer, MetadataPtr metadata) {
  auto pc = co_await client_->ListenPacketWithDialer(ctx, std::move(metadata), std::move(dialer), dialFunc());
  if (!pc) co_return Fail(pc.error());
  co_return newPacketConn(std::move(*pc), *this);
}

Result<std::shared_ptr<Tuic>> NewTuic(const TuicOption& option) {
  // Ip replaces Server for dialing alone; the TLS name below still falls back to Server.
  const std::string host = option.Ip.empty() ? option.Server : option.Ip;
  BaseOption base = serverBaseOption(option.Basic, option.Name, host, option.Port, AdapterType::Tuic, true);
  // TCP Fast Open here means the request's first bytes follow the Connect at once.
  base.TFO = option.FastOpen;

  quic::Config q;
  q.ServerName = option.SNI.empty() ? option.Server : option.SNI;
  q.InsecureSkipVerify = option.SkipCertVerify;

  // Needs base.Addr for its error text, so it must run before base is moved into the adapter.
  if (auto st = SetQuicTrust(q, "tuic", base.Addr, option.CustomCA, option.CustomCAString, option.Fingerprint); !st)
    return Fail(st.error());
  q.NextProtos = option.ALPN.empty() ? std::vector<std::string>{"h3"} : option.ALPN;

  const int64_t maxOpen = option.MaxOpenStreams > 0 ? option.MaxOpenStreams : 100;
  // A tenth of maxOpen, rounded up: 100 gives 10, 50 gives 5, and 5 gives 1. The incoming stream
  // limits become 110, 55 and 6.
  const int64_t extra = (maxOpen + 9) / 10;
  auto& t = q.Transport;
  // ReceiveWindowConn feeds the per-stream windows and ReceiveWindow the connection-wide ones. A
  // positive value sets the initial and the maximum size alike, so the window starts at its limit.
  if (option.ReceiveWindowConn > 0) {
    t.InitialStreamReceiveWindow = t.MaxStreamReceiveWindow = static_cast<uint64_t>(option.ReceiveWindowConn);
  } else {
    t.InitialStreamReceiveWindow = 1572864;
    t.MaxStreamReceiveWindow = 15728640;
  }
  if (option.ReceiveWindow > 0) {
    t.InitialConnectionReceiveWindow = t.MaxConnectionReceiveWindow = static_cast<uint64_t>(option.ReceiveWindow);
  } else {
    t.InitialConnectionReceiveWindow = 6710886;
    t.MaxConnectionReceiveWindow = 67108864;
  }
  t.MaxIncomingStreams = maxOpen + extra;
  t.MaxIncomingUniStreams = maxOpen + extra;
  t.DisablePathMTUDiscovery = option.DisableMTUDiscovery;
  const int64_t heartbeat = option.HeartbeatInterval > 0 ? option.HeartbeatInterval : 10000;
  q.KeepAlivePeriod = std::chrono::milliseconds(heartbeat);
  // The keep-alive goes at most every half idle time-out: keep the idle limit above it.
  q.MaxIdleTimeout = std::max<quic::Duration>(q.MaxIdleTimeout, std::chrono::milliseconds(3 * heartbeat));
  q.EnableDatagrams = true;
  q.Sessions = sessionCache();
  // Comes after the name is chosen, so it wins over an explicit SNI too.
  if (option.DisableSni) q.ServerName.clear();

  tuic::ClientOption c;
  c.QuicConfig = std::move(q);
  const auto tokenText = std::span(reinterpret_cast<const uint8_t*>(option.Token.data()), option.Token.size());
  c.Token = common::crypto::Blake3::Sum256(tokenText);
  // The match is exact: "QUIC" or a misspelling falls back to "native" without an error.
  c.UdpRelayMode = option.UdpRelayMode == "quic" ? "quic" : "native";
  c.CongestionController = option.CongestionController;
  c.ReduceRtt = option.ReduceRtt;
  c.RequestTimeout = std::chrono::milliseconds(option.RequestTimeout != 0 ? option.RequestTimeout : 8000);
  c.MaxUdpRelayPacketSize = static_cast<size_t>(option.MaxUdpRelayPacketSize > 0 ? option.MaxUdpRelayPacketSize : 1252);
  c.FastOpen = option.FastOpen;
  // A limit of 100, given or by default, leaves the client 90 streams; other values are used as
  // they are.
  c.MaxOpenStreams = maxOpen == 100 ? 90 : std::max<int64_t>(maxOpen, 1);
  return std::make_shared<Tuic>(std::move(base), std::move(c));
}

}  // namespace core::adapter::outbound
