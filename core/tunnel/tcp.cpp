#include <algorithm>
#include <array>

#include "core/common/format/format.hpp"
#include "core/common/net/handover.hpp"
#include "core/common/net/relay.hpp"
#include "core/common/utils/strings.hpp"
#include "core/component/resolver/resolver.hpp"
#include "core/log/log.hpp"
#include "core/tunnel/road.hpp"
#include "core/tunnel/statistic/tracker.hpp"

namespace core::tunnel {

namespace net = core::common::net;
namespace task = core::common::task;
namespace resolver = component::resolver;

namespace {

// How long the road waits for a quiet client's first bytes before it dials anyway.
constexpr auto kPeekWait = std::chrono::milliseconds(200);
constexpr auto kDialTimeout = std::chrono::seconds(5);

// The client's first bytes, for an outbound that sends its handshake with the first write:
// buffered once, when the first such dial asks, waiting at most until kPeekWait after the
// connection reached the road. A dial that took longer still takes what has come meanwhile.
// Outbounds that need nothing of the sort (a direct dial, most chains) never read the client
// before the relay does.
class firstBytes {
 public:
  explicit firstBytes(net::BufferedConnPtr c) : c_(std::move(c)), by_(std::chrono::steady_clock::now() + kPeekWait) {}
  Task<void> Wait() {
    if (done_ || c_->Peeked()) co_return;
    done_ = true;
    const auto now = std::chrono::steady_clock::now();
    (void)c_->SetReadDeadline(std::max(by_, now + std::chrono::milliseconds(1)));
    (void)co_await c_->Peek(1);
    (void)c_->SetReadDeadline({});
  }

 private:
  net::BufferedConnPtr c_;
  std::chrono::steady_clock::time_point by_;
  bool done_ = false;
};

// The metadata to dial: a hosts entry outside the fake range replaces the name by its address.
MetadataPtr dialRecord(const MetadataPtr& m) {
  if (m->Host.empty()) return m;
  auto hosts = resolver::DefaultHosts.load();
  const auto* node = hosts ? hosts->Search(m->Host) : nullptr;
  if (!node) return m;
  const net::IP ip = node->Data();
  if (auto range = FakeIPRange(); range && range->Contains(rules::common::BytesOf(ip))) return m;
  m->DstIP = ip;
  m->DNSMode = constant::DNSMode::Hosts;
  return constant::Pure(m);
}

bool chainHasReject(const constant::Conn& c) {
  for (const auto& name : c.Chains()) {
    if (name == "REJECT") return true;
  }
  return false;
}

void logDialError(std::string_view proto, const Metadata& m, const Choice& c, const Error& e) {
  if (c.rule) {
    log::Warnln("[%s] dial %s (match %s/%s) %s --> %s error: %s", proto, c.proxy->Name(), c.rule->RuleType().String(),
                c.rule->Payload(), m.SourceDetail(), m.RemoteAddress(), e);
  } else {
    log::Warnln("[%s] dial %s %s --> %s error: %s", proto, c.proxy->Name(), m.SourceDetail(), m.RemoteAddress(), e);
  }
}

// One attempt: dial, and for an outbound that sends its handshake with the first write, send
// the client's buffered bytes as that write. written receives their count.
Task<Result<constant::ConnPtr>> dialOnce(Context ctx, constant::ProxyPtr proxy, MetadataPtr dial,
                                         net::BufferedConnPtr client, firstBytes* peek, int64_t* written) {
  // A direct dial is bounded by ctx all the way down (the name's lookup, the connect): it needs
  // no bounded task of its own around it. Any other outbound's handshakes are bounded here.
  const auto type = proxy->Type();
  const bool direct = type == constant::AdapterType::Direct || type == constant::AdapterType::Compatible;
  auto dialed = proxy->DialContext(ctx, dial, {});
  Result<constant::ConnPtr> r = Fail(core::common::errors::ErrCanceled);
  if (direct) {
    r = co_await std::move(dialed);
  } else {
    r = co_await task::WithContext(ctx, std::move(dialed));
  }
  if (!r) co_return Fail(r.error());
  constant::ConnPtr remote = *r;
  if (!net::NeedHandshake(remote)) co_return remote;
  co_await peek->Wait();
  (void)co_await client->Peek(client->Buffered());
  auto first = client->Reader().BufferedBytes();
  auto w = co_await remote->Write(first);
  if (!w) {
    if (chainHasReject(*remote)) co_return remote;
    (void)remote->Close();
    co_return Fail(w.error());
  }
  *written = static_cast<int64_t>(first.size());
  (void)co_await client->Discard(first.size());
  co_return remote;
}

// The first bytes of a handover client, to the dialed connection: those the road already
// buffered reading it (sniffing, the peek), then those it did not read.
Task<bool> sendFirst(net::BufferedConn& client, const net::Handover& handover, net::Conn& remote) {
  const std::array<std::span<const uint8_t>, 2> parts{client.Reader().BufferedBytes(), handover.Unread()};
  for (auto part : parts) {
    if (part.empty()) continue;
    auto w = co_await remote.Write(part);
    if (!w) co_return false;
  }
  co_return true;
}

}  // namespace

Task<void> handleTCPConn(constant::ConnContextPtr ctx) {
  net::BufferedConnPtr client = ctx->Conn();
  struct closer {
    net::BufferedConnPtr c;
    ~closer() { (void)c->Close(); }
  } closeClient{client};

  MetadataPtr m = ctx->Metadata();
  if (!m->Valid()) {
    log::Warnln("[Metadata] not valid: %s", goString(*m));
    co_return;
  }
  if (auto st = preHandleMetadata(*m); !st) {
    log::Debugln("[Metadata PreHandle] error: %s", st.error());
    co_return;
  }
  client->ResetPeeked();

  if (auto sniffer = currentSniffer(); sniffer && sniffer->Enable() && SniffingEnable()) {
    co_await sniffer->TCPSniff(*client, *m);
    m->SniffHost = core::common::utils::ToLowerASCII(m->SniffHost);
    m->Host = core::common::utils::ToLowerASCII(m->Host);
  }

  firstBytes peek(client);

  auto choice = co_await resolveMetadata(m);
  if (!choice) {
    log::Warnln("[Metadata] parse failed: %s", choice.error());
    co_return;
  }
  MetadataPtr dial = dialRecord(m);

  auto [dialCtx, cancel] = Context::WithTimeout(Context::Background(), kDialTimeout);
  struct canceller {
    CancelFunc f;
    ~canceller() { f(); }
  } cancelDial{cancel};
  int64_t written = 0;
  const Choice c = *choice;
  std::function<Task<Result<constant::ConnPtr>>(Context)> step = [c, dial, client, &peek, &written](Context ctx) {
    return dialOnce(std::move(ctx), c.proxy, dial, client, &peek, &written);
  };
  std::function<void(const Error&)> report = [c, m](const Error& e) { logDialError("TCP", *m, c, e); };
  auto remote = co_await retry<constant::ConnPtr>(dialCtx, std::move(step), std::move(report));
  if (!remote) co_return;

  auto tracker = statistic::NewTCPTracker(*remote, statistic::DefaultManager(), m, c.rule, written, 0);
  tracker->SetClient(client);
  logOutcome("TCP", *m, c, tracker->Info().Chain);

  const net::RelayLimits limits{.halfCloseLinger = tcpHalfCloseLinger.load(), .idle = tcpIdleTimeout.load()};
  if (auto handover = net::HandoverOf(client)) {
    // The inbound speaks to the dialed connection itself once it has the first bytes.
    if (co_await sendFirst(*client, *handover, *tracker)) co_await handover->Give(tracker, limits);
    (void)tracker->Close();
    co_return;
  }
  co_await net::Relay(client, tracker, limits);
  (void)tracker->Close();
}

}  // namespace core::tunnel
