/*
 * Keeps the tunnel's process-wide state and starts the tasks that drain its two queues. Setters
 * swap atomics or whole shared snapshots, and the connection roads load them without taking a
 * lock. Each TCP connection becomes a task of its own, spawned on the client's executor, while UDP
 * packets are shared out among a fixed set of workers. Start must run before either queue is
 * served, and the tables may be replaced before or after it.
 */
#include "core/tunnel/tunnel.hpp"

#include <random>
#include <thread>

#include "core/common/format/format.hpp"
#include "core/common/task/runtime.hpp"
#include "core/log/log.hpp"
#include "core/tunnel/road.hpp"
#include "core/tunnel/statistic/manager.hpp"

namespace core::tunnel {

namespace task = core::common::task;

std::atomic<std::chrono::nanoseconds> udpTimeout{std::chrono::seconds(60)};
// handleTCPConn loads both TCP limits once, just before relaying, so a new value reaches later
// connections and not the ones already running.
std::atomic<std::chrono::nanoseconds> tcpHalfCloseLinger{std::chrono::seconds(60)};
std::atomic<std::chrono::nanoseconds> tcpIdleTimeout{std::chrono::nanoseconds::zero()};

namespace {

struct state {
  // Starts as empty tables rather than null, and UpdateRules stores non-null ones, so the result
  // of Rules() can be dereferenced even before a configuration is applied.
  std::atomic<RuleTablesPtr> rules{std::make_shared<const RuleTables>(
      RuleTables{{},
                 std::make_shared<const rules::common::SubRules>(),
                 {},
                 std::make_shared<const rules::RuleIndex>(std::vector<constant::RulePtr>{})})};
  std::mutex snifferMu;  // orders the sniffer's writers; readers use the atomics
  std::atomic<component::sniffer::SnifferDispatcherPtr> sniffer;
  // Kept apart from the dispatcher so SetSniffing can switch sniffing off and on without losing
  // it. The two atomics change one after the other, so a reader must still check the dispatcher
  // for null.
  std::atomic<bool> sniffingEnable{false};
  std::atomic<int> mode{TunnelMode::Rule};
  std::atomic<int> findProcess{ruleWalker::processStrict};
  std::atomic<std::shared_ptr<const rules::common::Prefix>> fakeIPRange;
  constant::TCPQueue tcpQueue = std::make_shared<task::Channel<constant::ConnContextPtr>>(queueSize);
  constant::UDPQueue udpQueue = std::make_shared<task::Channel<constant::PacketAdapterPtr>>(queueSize);
  std::shared_ptr<component::nat::Table> natTable = std::make_shared<component::nat::Table>();
  std::atomic<bool> started{false};
};

// Built on first call, with thread-safe initialization, so code running during static
// initialization can use it too.
state& s() {
  static state st;
  return st;
}

// Handles one packet at a time: the next Receive waits for handleUDPConn to finish. An empty
// Receive ends the worker.
Task<void> processUDP(constant::UDPQueue q) {
  for (;;) {
    auto p = co_await q->Receive();
    if (!p) co_return;
    co_await handleUDPConn(std::move(*p));
  }
}

// On the client connection's own executor: its relay then runs on the thread that serves its
// socket, and the dial joins that strand too. A listener sends from that executor, so a
// connection reaches its task without a trip to another thread.
void serveTCP(constant::ConnContextPtr c) {
  // Fetched in its own statement because c is moved in the next one, and the order in which
  // arguments are evaluated is not fixed.
  auto ex = c->Conn()->GetExecutor();
  task::Spawn(std::move(ex), handleTCPConn(std::move(c)), "tcp connection");
}

}  // namespace

void UpdateRules(std::vector<constant::RulePtr> list, rules::common::SubRulesPtr subRules,
                 RuleProviderTable ruleProviders) {
  // Must come before list is moved into the tables, or the index would cover an empty list.
  auto index = std::make_shared<const rules::RuleIndex>(list);
  if (!subRules) subRules = std::make_shared<const rules::common::SubRules>();
  s().rules.store(std::make_shared<const RuleTables>(
                      RuleTables{std::move(list), std::move(subRules), std::move(ruleProviders), std::move(index)}),
                  std::memory_order_release);
}

RuleTablesPtr Rules() { return s().rules.load(std::memory_order_acquire); }

void UpdateSniffer(component::sniffer::SnifferDispatcherPtr dispatcher) {
  std::lock_guard l(s().snifferMu);
  // Read before the move below empties dispatcher. A null dispatcher counts as off.
  const bool on = dispatcher && dispatcher->Enable();
  s().sniffer.store(std::move(dispatcher));
  s().sniffingEnable.store(on);
}

void SetSniffing(bool on) {
  std::lock_guard l(s().snifferMu);
  auto d = s().sniffer.load();
  // The lock makes this check and store one step against UpdateSniffer; without it the flag could
  // turn on just after the dispatcher was removed.
  if (d && d->Enable()) s().sniffingEnable.store(on);
}

bool SniffingEnable() { return s().sniffingEnable.load(); }

component::sniffer::SnifferDispatcherPtr currentSniffer() { return s().sniffer.load(); }

void SetMode(TunnelMode m) { s().mode.store(m.Int()); }
TunnelMode Mode() { return TunnelMode(s().mode.load()); }

void SetFindProcessMode(std::string_view mode) {
  // The comparison is case-sensitive, so "Always" gives strict.
  s().findProcess.store(mode == "always" ? ruleWalker::processAlways
                        : mode == "off"  ? ruleWalker::processOff
                                         : ruleWalker::processStrict);
}
int findProcessMode() { return s().findProcess.load(); }

void SetFakeIPRange(std::optional<rules::common::Prefix> range) {
  s().fakeIPRange.store(range ? std::make_shared<const rules::common::Prefix>(*range) : nullptr);
}
std::optional<rules::common::Prefix> FakeIPRange() {
  auto p = s().fakeIPRange.load();
  if (!p) return std::nullopt;
  return *p;
}

constant::TCPQueue TCPIn() { return s().tcpQueue; }
constant::UDPQueue UDPIn() { return s().udpQueue; }
std::shared_ptr<component::nat::Table> NatTable() { return s().natTable; }

void Start() {
  if (s().started.exchange(true)) return;
  statistic::DefaultManager().StartTicker();
  const unsigned cpus = std::max(1u, std::thread::hardware_concurrency());
  // At least four workers: 2 CPUs give 4, 16 give 16. A count of 0, meaning unknown, was raised to
  // 1 above and also gives 4.
  const unsigned workers = cpus <= 4 ? 4 : cpus;
  for (unsigned i = 0; i < workers; i++) task::Spawn(task::NewStrand(), processUDP(s().udpQueue), "udp worker");
  s().tcpQueue->ServeDirectly(serveTCP);
}

int64_t backoffJitter(int64_t lo, int64_t hi) {
  thread_local std::minstd_rand rng{std::random_device{}()};
  // Both ends are inclusive. The distribution requires lo <= hi, so a smaller hi is raised: lo 100
  // with hi 50 yields 100.
  std::uniform_int_distribution<int64_t> d(lo, std::max(lo, hi));
  return d(rng);
}

std::string goString(const Metadata& m) {
  auto ip = [](const std::optional<core::common::net::IP>& a) {
    return a ? a->to_string() : std::string("invalid IP");
  };
  return Sprintf(
      "&constant.Metadata{NetWork:%d, Type:%d, SrcIP:%s, DstIP:%s, SrcPort:%q, DstPort:%q, InIP:%s, InPort:%q, "
      "InName:%q, Host:%q, DNSMode:%d, Uid:%d, Process:%q, ProcessPath:%q, SpecialProxy:%q, SpecialRules:%q, "
      "RemoteDst:%q, SniffHost:%q}",
      m.NetWork.Int(), m.Type.Int(), ip(m.SrcIP), ip(m.DstIP), m.SrcPort, m.DstPort, ip(m.InIP), m.InPort, m.InName,
      m.Host, m.DNSMode.Int(), m.Uid, m.Process, m.ProcessPath, m.SpecialProxy, m.SpecialRules, m.RemoteDst,
      m.SniffHost);
}

std::string ruleText(const constant::Rule& r) {
  std::string payload = r.Payload();
  if (payload.empty()) return r.RuleType().String();
  return Sprintf("%s(%s)", r.RuleType().String(), payload);
}

void logOutcome(std::string_view proto, const Metadata& m, const Choice& c, const constant::Chain& chain) {
  // Built for every connection otherwise, and dropped unread at the usual levels.
  if (!log::Wanted(log::LogLevel::Info)) return;
  const std::string src = m.SourceDetail(), dst = m.RemoteAddress();
  // The first match decides the wording: a special proxy is named even when a rule or a mode would
  // also fit, and the mode matters only when no rule was chosen.
  if (!m.SpecialProxy.empty()) {
    log::Infoln("[%s] %s --> %s using %s", proto, src, dst, m.SpecialProxy);
  } else if (c.rule) {
    log::Infoln("[%s] %s --> %s match %s using %s", proto, src, dst, ruleText(*c.rule), chain.String());
  } else if (Mode() == TunnelMode::Global) {
    log::Infoln("[%s] %s --> %s using GLOBAL", proto, src, dst);
  } else if (Mode() == TunnelMode::Direct) {
    log::Infoln("[%s] %s --> %s using DIRECT", proto, src, dst);
  } else {
    log::Infoln("[%s] %s --> %s doesn't match any rule using DIRECT", proto, src, dst);
  }
}

}  // namespace core::tunnel
