/*
 * Connects the Hysteria client to the adapter interface. NewHysteria translates the configuration
 * into client and QUIC options, including speeds turned from text into bytes per second, and
 * creates the one client that the adapter keeps. Each later dial hands that client a packet dialer
 * carrying the request's options, through which it opens sockets and resolves the server. Streams
 * come back wrapped as adapter connections; UDP sessions first pass through a small class that
 * turns their text addresses into socket addresses and back.
 */
#include "core/adapter/outbound/hysteria.hpp"

#include <re2/re2.h>

#include <charconv>
#include <limits>

#include "core/adapter/outbound/proxy_dial.hpp"
#include "core/adapter/outbound/quic_trust.hpp"
#include "core/common/base64/base64.hpp"
#include "core/common/format/format.hpp"
#include "core/component/dialer/dialer.hpp"
#include "core/transport/hysteria/congestion/brutal.hpp"

namespace core::adapter::outbound {

namespace hy = transport::hysteria;
namespace quic = transport::quic;
using common::format::Errorf;

namespace {

// Flow-control windows in bytes, used when the options set none. Streams go from 1.5 MiB to 15
// MiB, the connection from about 6.4 MiB to 64 MiB; each initial value is a tenth of its maximum.
constexpr uint64_t kStreamWindowInitial = 1572864;
constexpr uint64_t kStreamWindowMax = 15728640;
constexpr uint64_t kConnWindowInitial = 6710886;
constexpr uint64_t kConnWindowMax = 67108864;
constexpr auto kKeepAlive = std::chrono::seconds(10);
// In seconds, taken when the option is 0.
constexpr int kDefaultHopInterval = 10;

// Sockets through the core's dialer with the adapter's settings, the server resolved through
// the proxy-server lookup with the adapter's address-family preference.
class hyDialerWithContext final : public hy::utils::PacketDialer {
 public:
  hyDialerWithContext(common::task::Context ctx, constant::DialOptions opts, DNSPrefer prefer)
      : ctx_(std::move(ctx)), opts_(std::move(opts)), prefer_(prefer) {}
  // The QUIC dial is bounded by the transport's own limits, not by the request.
  common::task::Context Context() override { return common::task::Context::Background(); }
  // Later hops open sockets long after the request: they must not fail with its end.
  Task<Result<net::PacketConnPtr>> ListenPacket(net::AddrPort) override {
    // Copied, not moved: the same dialer is asked again on a later hop and must still have its
    // options.
    auto opts = opts_;
    co_return co_await component::dialer::ListenPacket(common::task::Context::Background(), "udp", "", std::move(opts));
  }
  Task<Result<net::AddrPort>> RemoteAddr(std::string address) override {
    // Uses the request's context, unlike the two methods above, so this lookup ends with the
    // request.
    co_return co_await resolveUDPAddrWithPrefer(ctx_, "udp", std::move(address), prefer_);
  }

 private:
  common::task::Context ctx_;
  constant::DialOptions opts_;
  DNSPrefer prefer_;
};

// A Hysteria UDP session as a packet connection of the kit.
class hyPacketConn final : public net::PacketConn {
 public:
  explicit hyPacketConn(hy::core::UDPConnPtr c) : c_(std::move(c)) {}
  // Closes a session whose owner dropped it without calling Close.
  ~hyPacketConn() override { (void)c_->Close(); }
  Task<Result<std::pair<size_t, net::AddrPort>>> ReadFrom(std::span<uint8_t> buf) override {
    for (;;) {
      auto r = co_await c_->ReadFrom();
      if (!r) co_return Fail(r.error());
      // A source the packet connection cannot name (a host name) is dropped.
      auto from = net::ParseAddrPort(r->second);
      if (!from) continue;
      // A datagram larger than buf is cut to fit and its remainder is lost; the returned size is
      // what was copied.
      const size_t n = std::min(buf.size(), r->first.size());
      std::copy_n(r->first.begin(), n, buf.begin());
      co_return std::pair<size_t, net::AddrPort>{n, *from};
    }
  }
  Task<Result<size_t>> WriteTo(std::span<const uint8_t> buf, const net::AddrPort& to) override {
    const net::AddrPort target{net::Unmap(to.addr), to.port};
    if (auto st = c_->WriteTo(buf, target.String()); !st) co_return Fail(st.error());
    co_return buf.size();
  }
  Status Close() override { return c_->Close(); }
  net::Addr LocalAddr() const override { return c_->LocalAddr(); }
  Status SetDeadline(net::Deadline t) override { return c_->SetDeadline(t); }
  Status SetReadDeadline(net::Deadline t) override { return c_->SetReadDeadline(t); }
  Status SetWriteDeadline(net::Deadline t) override { return c_->SetWriteDeadline(t); }
  common::task::Executor GetExecutor() const override { return c_->GetExecutor(); }

 private:
  hy::core::UDPConnPtr c_;
};

}  // namespace

// The result is in bytes per second, with prefixes counting in steps of 1024: "100 Mbps" gives 100
// << 20 = 104857600 bits, divided by 8 = 13107200. Empty, malformed, zero or too large input gives
// nullopt.
std::optional<uint64_t> StringToBps(std::string_view s) {
  if (s.empty()) return std::nullopt;
  // A plain integer (a sign allowed) is megabits per second.
  int64_t plain = 0;
  // from_chars accepts a minus sign but no plus, so a leading plus is skipped by hand.
  const char* first = s.data() + (s.front() == '+' ? 1 : 0);
  if (auto [end, ec] = std::from_chars(first, s.data() + s.size(), plain);
      ec == std::errc{} && end == s.data() + s.size() && first != end) {
    if (plain <= 0) return std::nullopt;
    // "50" is parsed again as "50 Mbps". The unit keeps the second call out of this branch, so the
    // recursion is one level deep.
    return StringToBps(Errorf("%d Mbps", plain).Message());
  }
  // Case matters in the last unit: b is bits and B is bytes. The prefixes are accepted in upper
  // case only.
  static const re2::RE2 re(R"(^(\d+)\s*([KMGT]?)([Bb])ps$)");
  std::string number, unit, kind;
  if (!re2::RE2::FullMatch(re2::StringPiece(s.data(), s.size()), re, &number, &unit, &kind)) return std::nullopt;
  uint64_t n = 0;
  if (auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), n); ec != std::errc{}) {
    return std::nullopt;  // too large
  }
  int shift = 0;
  // The position in the list sets the power: K is 0 and gives 10, M 20, G 30, T 40.
  if (!unit.empty()) shift = 10 * (1 + static_cast<int>(std::string_view("KMGT").find(unit[0])));
  // Tested before shifting, as an unsigned shift drops high bits silently. With T the largest n
  // accepted is 2^24 - 1 = 16777215.
  if (shift > 0 && n > (std::numeric_limits<uint64_t>::max() >> shift)) return std::nullopt;
  n <<= shift;
  if (kind == "b") n /= 8;
  // Covers more than a literal zero: "7 bps" becomes 7 / 8 = 0 in integer division.
  if (n == 0) return std::nullopt;
  return n;
}

Result<std::pair<uint64_t, uint64_t>> Speed(const HysteriaOption& option) {
  auto up = StringToBps(option.Up);
  if (!up) return Fail(Errorf("invaild upload speed: %s", option.Up));
  auto down = StringToBps(option.Down);
  if (!down) return Fail(Errorf("invaild download speed: %s", option.Down));
  return std::pair{*up, *down};
}

Hysteria::Hysteria(BaseOption base, hy::core::ClientPtr client) : Base(std::move(base)), client_(std::move(client)) {}

Result<std::shared_ptr<Hysteria>> NewHysteria(const HysteriaOption& option) {
  hy::core::ClientOption c;
  c.Transport.DialerTimeout = std::chrono::seconds(8);
  c.ServerAddr = net::JoinHostPort(option.Server, std::to_string(option.Port));

  quic::Config& q = c.QuicConfig;
  q.ServerName = option.SNI.empty() ? option.Server : option.SNI;
  q.InsecureSkipVerify = option.SkipCertVerify;
  if (auto st = SetQuicTrust(q, "hysteria", c.ServerAddr, option.CustomCA, option.CustomCAString, option.Fingerprint);
      !st)
    return Fail(st.error());
  q.NextProtos = option.ALPN.empty() ? std::vector<std::string>{"hysteria"} : option.ALPN;
  auto& t = q.Transport;
  // ReceiveWindowConn sets the stream windows and ReceiveWindow, further down, those of the
  // connection. A configured value is both initial size and maximum, so that window does not grow.
  if (option.ReceiveWindowConn > 0) {
    t.InitialStreamReceiveWindow = t.MaxStreamReceiveWindow = static_cast<uint64_t>(option.ReceiveWindowConn);
  } else {
    t.InitialStreamReceiveWindow = kStreamWindowInitial;
    t.MaxStreamReceiveWindow = kStreamWindowMax;
  }
  if (option.ReceiveWindow > 0) {
    t.InitialConnectionReceiveWindow = t.MaxConnectionReceiveWindow = static_cast<uint64_t>(option.ReceiveWindow);
  } else {
    t.InitialConnectionReceiveWindow = kConnWindowInitial;
    t.MaxConnectionReceiveWindow = kConnWindowMax;
  }
  t.DisablePathMTUDiscovery = option.DisableMTUDiscovery;
  q.KeepAlivePeriod = kKeepAlive;
  q.EnableDatagrams = true;

  // ObfsProtocol wins over Protocol, and "udp" applies when both are empty.
  c.Protocol = !option.ObfsProtocol.empty() ? option.ObfsProtocol : !option.Protocol.empty() ? option.Protocol : "udp";
  c.HopInterval = std::chrono::seconds(option.HopInterval == 0 ? kDefaultHopInterval : option.HopInterval);
  c.ServerPorts = option.Ports;
  // Auth is base64 for raw bytes and takes precedence; text that does not decode fails the whole
  // adapter. AuthString is used byte for byte.
  if (!option.Auth.empty()) {
    auto auth = common::base64::Decode(option.Auth, common::base64::StdEncoding);
    if (!auth) return Fail(auth.error());
    c.Auth.assign(auth->begin(), auth->end());
  } else {
    c.Auth.assign(option.AuthString.begin(), option.AuthString.end());
  }
  if (!option.Obfs.empty()) c.Obfuscator = hy::obfs::NewXPlusObfuscator(option.Obfs);
  auto speed = Speed(option);
  if (!speed) return Fail(speed.error());
  // The numeric options count decimal megabits: 1000000 / 8 = 125000 bytes. An UpSpeed of 100 thus
  // gives 12500000, slightly less than the text "100 Mbps".
  c.SendBPS = option.UpSpeed != 0 ? static_cast<uint64_t>(option.UpSpeed) * 125000 : speed->first;
  c.RecvBPS = option.DownSpeed != 0 ? static_cast<uint64_t>(option.DownSpeed) * 125000 : speed->second;
  // A factory, so each call yields a controller of its own, built for the given rate.
  c.Congestion = [](uint64_t bps) -> quic::CongestionControllerPtr {
    return std::make_unique<hy::congestion::BrutalSender>(static_cast<int64_t>(bps));
  };
  c.FastOpen = option.FastOpen;
  auto client = hy::core::NewClient(std::move(c));
  if (!client) return Fail(client.error());

  auto base = serverBaseOption(option.Basic, option.Name, option.Server, option.Port, AdapterType::Hysteria, true);
  base.TFO = option.FastOpen;
  return std::make_shared<Hysteria>(std::move(base), std::move(*client));
}

Task<Result<ConnPtr>> Hysteria::DialContext(Context ctx, MetadataPtr metadata, constant::DialOptions opts) {
  auto dialer = std::make_shared<hyDialerWithContext>(ctx, DialOptions(std::move(opts)), Prefer());
  // The destination is passed on as host and port; this adapter does not resolve it.
  auto c = co_await client_->DialTCP(metadata->RemoteAddress(), dialer);
  if (!c) co_return Fail(c.error());
  co_return NewConn(std::move(*c), *this);
}

Task<Result<PacketConnPtr>> Hysteria::ListenPacketContext(Context ctx, MetadataPtr, constant::DialOptions opts) {
  auto dialer = std::make_shared<hyDialerWithContext>(ctx, DialOptions(std::move(opts)), Prefer());
  // No destination is given here, as each WriteTo names its own.
  auto s = co_await client_->DialUDP(dialer);
  if (!s) co_return Fail(s.error());
  co_return newPacketConn(std::make_shared<hyPacketConn>(std::move(*s)), *this);
}

}  // namespace core::adapter::outbound
