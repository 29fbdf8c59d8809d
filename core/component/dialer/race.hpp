// How the dialer tries the addresses of a host: one after another, all at once, and the race
// of the two IP families with a 300 ms head start for the preferred one.
//
//   auto [v4, v6] = sortationAddr(ips);
//   auto c = co_await dualStackRace(ctx, serial(v4), serial(v6), opt.prefer);
#pragma once

#include <chrono>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/common/task/channel.hpp"
#include "core/component/dialer/options.hpp"
#include "core/component/dialer/socket.hpp"

namespace core::component::dialer {

using common::net::ConnPtr;
using common::net::IP;

// The head start of the preferred family, and the period at which a held connection of the
// other family is handed out.
inline constexpr std::chrono::milliseconds dualStackHold{300};

// The outcome of one attempt as a racer reports it.
struct dialResult {
  std::optional<IP> ip;        // the address dialed (per-address racers)
  ConnPtr Conn;                // null on failure
  std::optional<Error> error;  // none on success
  bool isPrimary = false;      // set by the family racers of the dual-stack race
  int family = 0;              // 4 or 6 for the family racers of the dual-stack race
};

// One attempt, bounded by ctx.
using racer = std::function<Task<Result<ConnPtr>>(Context ctx)>;

// Where racers hand their results to the race. A racer never waits: once the race has ended, a
// result handed in is closed at once, and End closes every result the race did not take.
class raceBox {
 public:
  explicit raceBox(size_t racers);
  void Report(dialResult r);
  // Moves the oldest waiting result into out; false when none waits.
  bool TryPop(dialResult& out);
  // Completes when a result may be waiting (spurious wake-ups are harmless).
  Task<void> Wait();
  void End();

 private:
  std::mutex mu_;
  std::deque<dialResult> results_;
  bool ended_ = false;
  common::task::Channel<bool> bell_;
};

// Splits addresses by family, keeping their order; IPv4-mapped addresses become IPv4.
std::pair<std::vector<IP>, std::vector<IP>> sortationAddr(const std::vector<IP>& ips);

// One address: the interface hook, the routing mark, then a connect (or a Fast Open
// connection that connects on its first write).
Task<Result<ConnPtr>> dialSingle(Context ctx, std::string network, IP ip, std::string port, option opt);

// Each address in order; the first success wins. All failed: their errors joined (" | ").
Task<Result<ConnPtr>> serialDialContext(Context ctx, std::string network, std::vector<IP> ips, std::string port,
                                        option opt);
// Every address at once; the first success wins. All failed: the last error.
Task<Result<ConnPtr>> parallelDialContext(Context ctx, std::string network, std::vector<IP> ips, std::string port,
                                          option opt);

// Races the IPv4 and IPv6 racers. A success of the preferred family (prefer 4 or 6; both with 0)
// is returned at once, one of the other family at the next tick (every hold from the start).
// Fails with "dual stack connect failed: %w" when both failed, wrapping the preferred family's
// error (IPv4's without a preference).
Task<Result<ConnPtr>> dualStackRace(Context ctx, racer ipv4, racer ipv6, int prefer,
                                    std::chrono::milliseconds hold = dualStackHold);

// A context for racers that the race cancels when it returns: losers stop at once. A Fast Open
// connection keeps the caller's context, since it dials only at its first write.
std::pair<Context, common::task::CancelFunc> racerContext(Context ctx, const option& opt);

}  // namespace core::component::dialer
