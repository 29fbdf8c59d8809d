#include "core/common/collections/sharded_map.hpp"
#include "core/common/format/format.hpp"
#include "core/common/pool/pool.hpp"
#include "core/common/task/runtime.hpp"
#include "core/component/resolver/resolver.hpp"
#include "core/context/context.hpp"
#include "core/log/log.hpp"
#include "core/tunnel/road.hpp"
#include "core/tunnel/statistic/tracker.hpp"

namespace core::tunnel {

namespace net = core::common::net;
namespace task = core::common::task;
namespace collections = core::common::collections;
namespace resolver = component::resolver;

namespace {

constexpr size_t kReplyBuffer = 16384;
constexpr auto kDialTimeout = std::chrono::seconds(5);

using PacketPtr = constant::PacketAdapterPtr;

// How many datagrams of one source may wait for a name or a session at a time; the rest are
// dropped and counted, so that a source whose session cannot be made costs a few buffers, not
// one task and buffer per datagram.
constexpr int kWaitingPerSource = 8;

std::atomic<uint64_t> droppedWaiting{0};

// The waiting datagrams by source.
collections::ShardedMap<std::string, int>& waiting() {
  static collections::ShardedMap<std::string, int> m;
  return m;
}
bool anyWaiting(const int& n) { return n > 0; }

// One waiting datagram's place among its source's few; freed when the last copy goes.
struct waitPlace {
  std::string source;
  ~waitPlace() {
    waiting().Update(
        source, [](int& n) { n--; }, anyWaiting);
  }
};
using WaitPlace = std::shared_ptr<waitPlace>;

// A place for a datagram of source that is about to wait; none when its source has all of its
// places taken (force: the datagram that makes the session always gets one).
WaitPlace takeWaitPlace(const std::string& source, bool force = false) {
  const bool taken = waiting().Update(
      source,
      [force](int& n) {
        if (n >= kWaitingPerSource && !force) return false;
        n++;
        return true;
      },
      anyWaiting);
  if (!taken) return nullptr;
  auto place = std::make_shared<waitPlace>();  // its end gives the place back
  place->source = source;
  return place;
}

// Drops a datagram that found no place, and counts it.
void dropUnplaced(const PacketPtr& packet, const std::string& source) {
  packet->Drop();
  const uint64_t n = droppedWaiting.fetch_add(1, std::memory_order_relaxed) + 1;
  if ((n & (n - 1)) == 0) {
    log::Warnln("[UDP] %d datagrams dropped in all while too many waited for their session (latest from %s)", n,
                source);
  }
}

// A session's packet connection as the NAT table keeps it: the tracked outbound connection,
// plus when its idle deadline was last moved. Moving a deadline re-arms the timer of the
// reply task's pending read, which costs more than the send itself, so a send moves it only
// once the last move is a sixtieth of the idle time old: a session then lives between 59/60
// of the idle time and the whole of it after its last packet.
class natSession final : public constant::PacketConn {
 public:
  explicit natSession(constant::PacketConnPtr pc) : pc_(std::move(pc)) {}
  // After a packet went out.
  void Touch() {
    const auto now = std::chrono::steady_clock::now();
    const auto idle = udpTimeout.load();
    const int64_t last = lastMove_.load(std::memory_order_relaxed);
    if (now.time_since_epoch().count() - last < (idle / 60).count()) return;
    lastMove_.store(now.time_since_epoch().count(), std::memory_order_relaxed);
    (void)pc_->SetReadDeadline(now + idle);
  }
  Task<Result<std::pair<size_t, net::AddrPort>>> ReadFrom(std::span<uint8_t> buf) override {
    return pc_->ReadFrom(buf);
  }
  Task<Result<size_t>> WriteTo(std::span<const uint8_t> buf, const net::AddrPort& to) override {
    return pc_->WriteTo(buf, to);
  }
  Status Close() override { return pc_->Close(); }
  net::Addr LocalAddr() const override { return pc_->LocalAddr(); }
  Status SetDeadline(net::Deadline t) override { return pc_->SetDeadline(t); }
  Status SetReadDeadline(net::Deadline t) override {
    lastMove_.store(std::chrono::steady_clock::now().time_since_epoch().count(), std::memory_order_relaxed);
    return pc_->SetReadDeadline(t);
  }
  Status SetWriteDeadline(net::Deadline t) override { return pc_->SetWriteDeadline(t); }
  task::Executor GetExecutor() const override { return pc_->GetExecutor(); }
  void AppendToChains(const constant::ProxyAdapter& a) override { pc_->AppendToChains(a); }
  constant::Chain Chains() const override { return pc_->Chains(); }
  std::string RemoteDestination() const override { return pc_->RemoteDestination(); }

 private:
  constant::PacketConnPtr pc_;
  std::atomic<int64_t> lastMove_{0};
};

// The end of one send: the packet is released, a sent packet keeps the session alive.
Status afterSend(const PacketPtr& packet, const constant::PacketConnPtr& pc, Result<size_t> written) {
  packet->Drop();
  if (!written) return Fail(written.error());
  if (auto* session = dynamic_cast<natSession*>(pc.get())) {
    session->Touch();
  } else {
    (void)pc->SetReadDeadline(std::chrono::steady_clock::now() + udpTimeout.load());
  }
  return {};
}

// Sends one packet through the session: to its own destination, whatever the first was.
Task<Status> handleUDPToRemote(PacketPtr packet, constant::PacketConnPtr pc, MetadataPtr m) {
  auto to = m->UDPAddr();
  if (!to) {
    packet->Drop();
    co_return Fail(Error("udp addr invalid"));
  }
  auto w = co_await pc->WriteTo(packet->Data(), *to);
  co_return afterSend(packet, pc, std::move(w));
}

void closeAllLocalCoon(const std::string& key) {
  auto nat = NatTable();
  nat->RangeLocalConn(key, [&key](const std::string& lAddr, const net::PacketConnPtr& conn) {
    if (conn) {
      (void)conn->Close();
      log::Debugln("Closing TProxy local conn... lAddr=%s rAddr=%s", key, lAddr);
    }
    return true;
  });
}

// The reply task: the session's owner. It ends on the first read or write-back error, the
// idle time-out included, and then takes the session down.
Task<void> handleUDPToLocal(PacketPtr first, constant::PacketConnPtr pc, std::string key,
                            std::optional<net::IP> firstDst, std::optional<net::IP> fakeSrc) {
  auto buf = core::common::pool::Get(kReplyBuffer);
  std::optional<net::IP> firstPlain;
  if (firstDst) firstPlain = net::Unmap(*firstDst);
  for (;;) {
    (void)pc->SetReadDeadline(std::chrono::steady_clock::now() + udpTimeout.load());
    auto r = co_await pc->ReadFrom(buf.Bytes());
    if (!r) break;
    net::AddrPort from = r->second;
    from.addr = net::Unmap(from.addr);
    if (fakeSrc && firstPlain && from.addr == *firstPlain) from.addr = *fakeSrc;
    auto w = co_await first->WriteBack(buf.Bytes().first(r->first), from);
    if (!w) break;
  }
  (void)pc->Close();
  closeAllLocalCoon(key);
  NatTable()->Delete(key);
}

// Makes the session of key for its first packet, or waits for the task that does.
Task<void> createOrWait(PacketPtr packet, MetadataPtr m, std::string key, constant::NatLock lock, bool existed,
                        std::optional<net::IP> fakeSrc, WaitPlace place) {
  (void)place;  // held, in the task's frame, until the datagram has gone on or been dropped
  auto nat = NatTable();
  if (existed) {
    if (auto w = co_await lock->Wait(); !w) {
      packet->Drop();
      co_return;
    }
    if (auto pc = nat->Get(key)) {
      (void)co_await handleUDPToRemote(packet, pc, m);
    } else {
      packet->Drop();
    }
    co_return;
  }
  struct release {
    std::shared_ptr<component::nat::Table> nat;
    std::string lockKey;
    constant::NatLock lock;
    ~release() {
      nat->Delete(lockKey);
      lock->Set();
    }
  } done{nat, key + "-lock", lock};

  auto pctx = context::NewPacketConnContext(m);
  auto choice = co_await resolveMetadata(m);
  if (!choice) {
    log::Warnln("[UDP] Parse metadata failed: %s", choice.error());
    packet->Drop();
    co_return;
  }
  const Choice c = *choice;
  MetadataPtr dial = constant::Pure(m);
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), kDialTimeout);
  struct canceller {
    CancelFunc f;
    ~canceller() { f(); }
  } cancelDial{cancel};
  std::function<Task<Result<constant::PacketConnPtr>>(Context)> step = [c, dial](Context ctx) {
    return task::WithContext(ctx, c.proxy->ListenPacketContext(ctx, dial, {}));
  };
  std::function<void(const Error&)> report = [c, m](const Error& e) {
    if (c.rule) {
      log::Warnln("[UDP] dial %s (match %s/%s) %s --> %s error: %s", c.proxy->Name(), c.rule->RuleType().String(),
                  c.rule->Payload(), m->SourceDetail(), m->RemoteAddress(), e);
    } else {
      log::Warnln("[UDP] dial %s %s --> %s error: %s", c.proxy->Name(), m->SourceDetail(), m->RemoteAddress(), e);
    }
  };
  auto pc = co_await retry<constant::PacketConnPtr>(ctx, std::move(step), std::move(report));
  if (!pc) {
    packet->Drop();
    co_return;
  }
  pctx->InjectPacketConn(*pc);
  auto tracker = statistic::NewUDPTracker(*pc, statistic::DefaultManager(), m, c.rule, 0, 0);
  logOutcome("UDP", *m, c, tracker->Info().Chain);
  std::optional<net::IP> firstDst = m->DstIP;
  auto session = std::make_shared<natSession>(tracker);
  nat->Set(key, session);
  task::Spawn(task::NewStrand(), handleUDPToLocal(packet, session, key, firstDst, fakeSrc), "udp replies");
  (void)co_await handleUDPToRemote(packet, session, m);
}

// The datagram's last stretch: sent through its source's session, or held until the session
// is made (by this datagram's task, or by the one already making it). place: the datagram's
// place among its source's waiting ones when it already holds one.
Task<void> toSession(PacketPtr packet, MetadataPtr m, std::optional<net::IP> fakeSrc, WaitPlace place) {
  std::string key = packet->LocalAddr().String();
  auto nat = NatTable();
  if (auto pc = nat->Get(key)) {
    (void)co_await handleUDPToRemote(packet, pc, m);
    co_return;
  }
  auto [lock, existed] = nat->GetOrCreateLock(key + "-lock");
  if (!place) place = takeWaitPlace(key, !existed);
  if (!place) {
    dropUnplaced(packet, key);
    co_return;
  }
  auto made = createOrWait(packet, m, std::move(key), lock, existed, fakeSrc, std::move(place));
  task::Spawn(task::NewStrand(), std::move(made), "udp session");
}

// A destination known only by name: resolved in a task of its own, within the DNS time
// limit, so that a slow name never holds up other clients' packets.
Task<void> resolveThenSend(PacketPtr packet, MetadataPtr m, std::optional<net::IP> fakeSrc, WaitPlace place) {
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), resolver::DefaultDNSTimeout);
  auto ip = co_await resolver::ResolveIPWithResolver(ctx, m->Host, resolver::DefaultResolver.load());
  cancel();
  if (!ip) {
    packet->Drop();
    co_return;
  }
  m->DstIP = *ip;
  co_await toSession(packet, m, fakeSrc, std::move(place));
}

}  // namespace

uint64_t DroppedWaitingPackets() { return droppedWaiting.load(std::memory_order_relaxed); }

Task<void> handleUDPConn(PacketPtr packet) {
  MetadataPtr m = packet->Metadata();
  if (!m->Valid()) {
    log::Warnln("[Metadata] not valid: %s", goString(*m));
    packet->Drop();
    co_return;
  }
  std::optional<net::IP> fakeSrc;
  if (m->DstIP && resolver::IsExistFakeIP(*m->DstIP)) fakeSrc = *m->DstIP;
  if (auto st = preHandleMetadata(*m); !st) {
    log::Debugln("[Metadata PreHandle] error: %s", st.error());
    packet->Drop();
    co_return;
  }
  if (!m->DstIP) {
    const std::string source = packet->LocalAddr().String();
    auto place = takeWaitPlace(source);
    if (!place) {
      dropUnplaced(packet, source);
      co_return;
    }
    task::Spawn(task::NewStrand(), resolveThenSend(packet, m, fakeSrc, std::move(place)), "udp resolve");
    co_return;
  }
  co_await toSession(std::move(packet), std::move(m), fakeSrc, nullptr);
}

}  // namespace core::tunnel
