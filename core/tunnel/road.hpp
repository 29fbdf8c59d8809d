// The tunnel's internals shared by its roads: pre-handling, the proxy choice, the retry loop
// and the roads themselves. Not for other folders.
#pragma once

#include <functional>

#include "core/common/task/context.hpp"
#include "core/component/process/process.hpp"
#include "core/constant/context.hpp"
#include "core/constant/udp.hpp"
#include "core/tunnel/tunnel.hpp"

namespace core::tunnel {

using constant::Metadata;
using constant::MetadataPtr;
using core::common::task::CancelFunc;
using core::common::task::Context;
using core::common::task::Task;

// Completes the record: an address literal as host becomes the destination address, a fake or
// mapped address gets its host back. Fails with "fake DNS record %s missing".
Status preHandleMetadata(Metadata& m);

struct Choice {
  constant::ProxyPtr proxy;
  constant::RulePtr rule;  // null unless a rule chose
};

// The proxy by special proxy, mode or rules. Fails with "proxy %s not found".
Task<Result<Choice>> resolveMetadata(MetadataPtr m);

// The rule walk of one connection, without waiting: it asks the rules in list order (through
// the index over the default list), looks processes up itself, and stops where the
// destination address has to be resolved first.
class ruleWalker {
 public:
  ruleWalker(const std::vector<constant::RulePtr>& rules, const rules::RuleIndex* index, const ProxyTable& proxies,
             int findProcess)
      : rules_(rules), index_(index), proxies_(proxies), findProcess_(findProcess) {}

  // NeedProcess: the walk needs the connection's owning process; look it up off the io thread
  // and hand the outcome to ProcessLookedUp.
  enum class State { Chosen, NoMatch, NeedResolve, NeedProcess };
  struct Step {
    State state = State::NoMatch;
    size_t rule = 0;                            // Chosen: the rule's position
    const constant::ProxyPtr* proxy = nullptr;  // Chosen: its target
  };
  // Goes on from where the last step stopped.
  Step Next(Metadata& m);
  // The look-up that NeedResolve asked for has been made (whatever its outcome).
  void Resolved() { resolved_ = true; }
  void SetResolved(bool r) { resolved_ = r; }
  // The look-up that NeedProcess asked for: fills m's process fields when it found the owner.
  void ProcessLookedUp(Metadata& m, const Result<component::process::ProcessOwner>& owner);

  static constexpr int processStrict = 0, processAlways = 1, processOff = 2;

 private:
  bool canResolve(const Metadata& m) const { return !resolved_ && !m.Host.empty() && !m.DstIP; }
  // True when the walk must stop for a process look-up first (made once per walk).
  bool needProcess() const { return findProcess_ != processOff && !processLooked_; }
  const std::vector<constant::RulePtr>& rules_;
  const rules::RuleIndex* index_;
  const ProxyTable& proxies_;
  int findProcess_;
  size_t at_ = 0;
  bool resolved_ = false;
  bool processLooked_ = false;
};

// The installed sniffer, or null.
component::sniffer::SnifferDispatcherPtr currentSniffer();

// The find-process mode as ruleWalker takes it.
int findProcessMode();

// A uniform random number in [lo, max(lo, hi)]. Out of line: a coroutine may resume on
// another thread, and a thread-local generator must be looked up after every resumption.
[[gnu::noinline]] int64_t backoffJitter(int64_t lo, int64_t hi);

// Runs step until it succeeds, at most ten times, with a jittered back-off (10 ms doubling up
// to 1 s) between attempts; stops early when ctx ends. Reports every failure.
template <class T>
Task<Result<T>> retry(Context ctx, std::function<Task<Result<T>>(Context)> step,
                      std::function<void(const Error&)> report) {
  std::optional<Error> last;
  for (int attempt = 0; attempt < 10; attempt++) {
    auto r = co_await step(ctx);
    if (r) co_return std::move(*r);
    last = r.error();
    if (report) report(r.error());
    const auto max = std::min<std::chrono::milliseconds>(
        std::chrono::milliseconds(int64_t{10} << std::min(attempt, 10)), std::chrono::seconds(1));
    const auto wait = std::chrono::milliseconds(backoffJitter(10, max.count()));
    auto slept = co_await core::common::task::Sleep(ctx, wait);
    if (!slept) break;
  }
  co_return Fail(*last);
}

// "%#v" of a record: every field with its name.
std::string goString(const Metadata& m);

// The outcome line's middle: "TYPE(PAYLOAD)", or the type alone for an empty payload.
std::string ruleText(const constant::Rule& r);

// The info line that says which rule and chain a connection or session took ("TCP" or "UDP").
void logOutcome(std::string_view proto, const Metadata& m, const Choice& c, const constant::Chain& chain);

Task<void> handleTCPConn(constant::ConnContextPtr ctx);
// One datagram's whole road, from its checks to its source's session; never waits for a dial
// or a name itself (a few datagrams per source wait in tasks of their own, the rest are dropped).
Task<void> handleUDPConn(constant::PacketAdapterPtr packet);
// How many datagrams were dropped because too many of their source's waited.
uint64_t DroppedWaitingPackets();

}  // namespace core::tunnel
