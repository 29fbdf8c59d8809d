/*
 * Follows the kernel's network notifications on a background thread and works out the default
 * interface from them. The thread sleeps in poll on the notification and wake-up descriptors,
 * gathers a burst, then runs the registered callbacks. The default-interface monitor registers one
 * of these: it re-reads links and addresses into a cache, picks the best IPv4 default route and
 * calls its own callbacks when the interface differs. Errors on that path end up in the network
 * monitor's error handler.
 */
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <list>
#include <mutex>
#include <thread>

#include "core/common/nnip/nnip.hpp"
#include "tunstack/monitor.hpp"
#include "tunstack/rtnl.hpp"

namespace tunstack {

namespace {

using core::common::errors::Fail;
using core::common::errors::Wrap;
using core::common::net::IP;

// An ordered list of callbacks; the lock is never held while one runs, so a callback may
// register or unregister callbacks.
template <class Fn>
class Callbacks {
 public:
  // Handles count up from 1 and are not reused, so a stale handle cannot remove a later callback.
  CallbackHandle Add(Fn f) {
    std::lock_guard l(mu_);
    list_.push_back({++last_, std::move(f)});
    return last_;
  }
  void Remove(CallbackHandle h) {
    std::lock_guard l(mu_);
    list_.remove_if([h](const auto& e) { return e.first == h; });
  }
  // Copies the list, so a callback removed during a round still runs in that round, and one added
  // then waits for the next.
  std::vector<Fn> Snapshot() const {
    std::lock_guard l(mu_);
    std::vector<Fn> out;
    for (const auto& e : list_) out.push_back(e.second);
    return out;
  }

 private:
  mutable std::mutex mu_;
  std::list<std::pair<CallbackHandle, Fn>> list_;
  CallbackHandle last_ = 0;
};

// runMu_ serialises Start and Close. The thread reads monitor_ and wake_ without it, which relies
// on both being set before the thread is created.
class networkUpdateMonitor final : public NetworkUpdateMonitor {
 public:
  explicit networkUpdateMonitor(ErrorHandler h) : errorHandler_(std::move(h)) {}
  // Destroying a joinable std::thread would terminate the process, so the thread is stopped first.
  ~networkUpdateMonitor() override { (void)Close(); }

  Status Start() override {
    std::lock_guard l(runMu_);
    // A joinable thread means started, so a second Start changes nothing.
    if (thread_.joinable()) return Status{};
    // Held in a local until the eventfd exists too, so a failure leaves monitor_ empty and Start
    // can be tried again.
    auto mon = std::make_unique<rtnl::Monitor>();
    if (auto st = mon->Open(); !st) return st;
    wake_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wake_ < 0) return Fail(Error("start network monitor: eventfd failed"));
    monitor_ = std::move(mon);
    thread_ = std::thread([this] { run(); });
    return Status{};
  }

  Status Close() override {
    std::lock_guard l(runMu_);
    if (!thread_.joinable()) return Status{};
    // An eventfd takes exactly eight bytes. The loop does not read the count back, so the
    // descriptor stays readable until the thread sees it.
    const uint64_t one = 1;
    (void)!::write(wake_, &one, sizeof one);
    if (thread_.get_id() == std::this_thread::get_id()) {
      thread_.detach();  // closed from one of its own callbacks: it ends after this call
    } else {
      // Joined before the descriptors go, because run still polls both until it returns.
      thread_.join();
      ::close(wake_);
      wake_ = -1;
      monitor_.reset();
    }
    return Status{};
  }

  void NewError(const Error& err) override {
    if (errorHandler_) errorHandler_(err);
  }

  CallbackHandle RegisterCallback(std::function<Status()> cb) override { return callbacks_.Add(std::move(cb)); }
  void UnregisterCallback(CallbackHandle h) override { callbacks_.Remove(h); }

 private:
  // Waits for notifications; the first of a burst starts the settle time, and whatever else
  // arrives within it joins the same call of the callbacks.
  void run() {
    pollfd fds[2] = {{.fd = monitor_->Fd(), .events = POLLIN, .revents = 0},
                     {.fd = wake_, .events = POLLIN, .revents = 0}};
    using clock = std::chrono::steady_clock;
    // Empty while no burst is pending; otherwise the moment its callbacks are due.
    std::optional<clock::time_point> due;
    for (;;) {
      int timeout = -1;
      // With a first notification at 0 ms and another at 300 ms, due stays at 500 and the next
      // poll waits about 200. The floor of 0 matters: poll takes a negative timeout as no limit.
      if (due)
        timeout = static_cast<int>(
            std::max<int64_t>(0, std::chrono::duration_cast<std::chrono::milliseconds>(*due - clock::now()).count()));
      const int n = ::poll(fds, 2, timeout);
      if (n < 0 && errno != EINTR) return;
      // Tested before the burst, so a Close drops a pending call of the callbacks.
      if (fds[1].revents) return;
      if (fds[0].revents) {
        // Unread notifications would keep the descriptor ready and make poll return at once.
        if (!monitor_->Drain()) return;
        // Later notifications do not move the deadline, so a steady stream cannot put the
        // callbacks off forever.
        if (!due) due = clock::now() + kSettleTime;
      }
      if (due && clock::now() >= *due) {
        due.reset();
        emit();
      }
    }
  }

  void emit() {
    // A failing callback is reported and the rest still run.
    for (auto& cb : callbacks_.Snapshot()) {
      if (auto st = cb(); !st) NewError(st.error());
    }
  }

  ErrorHandler errorHandler_;
  Callbacks<std::function<Status()>> callbacks_;
  std::mutex runMu_;
  std::unique_ptr<rtnl::Monitor> monitor_;
  int wake_ = -1;
  std::thread thread_;
};

// One link with its prefixes; a link without addresses is kept with an empty list.
struct networkAddress {
  std::string interfaceName;
  int interfaceIndex = 0;
  std::vector<core::common::nnip::Prefix> addresses;
};

// mu_ guards addresses_, name_ and index_. Kernel queries and callbacks run outside it, so a slow
// query does not block lookups and a callback may ask for the default interface.
class defaultInterfaceMonitor final : public DefaultInterfaceMonitor {
 public:
  defaultInterfaceMonitor(NetworkUpdateMonitorPtr net, DefaultInterfaceMonitorOptions o)
      : options_(o), networkMonitor_(std::move(net)) {}

  bool AndroidVPNEnabled() const override { return false; }
  bool OverrideAndroidVPN() const override { return options_.OverrideAndroidVPN; }

  // Failures are reported, not returned: a machine without a default route at this point still
  // gets registered and can find one on a later notification. Callbacks registered before Start
  // also hear of the first interface found.
  Status Start() override {
    if (auto st = updateInterfaces(); !st) networkMonitor_->NewError(Wrap(st.error(), "update interfaces"));
    if (auto st = checkUpdate(); !st) networkMonitor_->NewError(st.error());
    // The network monitor outlives this registration: Close unregisters it.
    element_ = networkMonitor_->RegisterCallback([this] { return delayCheckUpdate(); });
    return Status{};
  }

  Status Close() override {
    // A second Close finds element_ empty and does nothing.
    if (element_) networkMonitor_->UnregisterCallback(*element_);
    element_.reset();
    return Status{};
  }

  std::string DefaultInterfaceName(const IP& address) override {
    if (auto local = localInterface(address)) return local->interfaceName;
    // While nothing was found yet, a lookup tries again itself; if that succeeds, the change
    // callbacks run on the caller's thread.
    if (index() == -1) (void)checkUpdate();
    std::lock_guard l(mu_);
    return name_;
  }

  int DefaultInterfaceIndex(const IP& address) override {
    if (auto local = localInterface(address)) return local->interfaceIndex;
    if (index() == -1) (void)checkUpdate();
    return index();
  }

  CallbackHandle RegisterCallback(std::function<Status(int)> cb) override { return callbacks_.Add(std::move(cb)); }
  void UnregisterCallback(CallbackHandle h) override { callbacks_.Remove(h); }

 private:
  // Takes mu_, so it must not be called with that lock held.
  int index() const {
    std::lock_guard l(mu_);
    return index_;
  }

  std::optional<networkAddress> localInterface(const IP& address) const {
    std::lock_guard l(mu_);
    for (const auto& n : addresses_) {
      for (const auto& p : n.addresses) {
        if (core::common::nnip::Contains(p, address)) return n;
      }
    }
    return std::nullopt;
  }

  Status delayCheckUpdate() {
    // The network monitor already let the burst settle.
    if (auto st = updateInterfaces(); !st) networkMonitor_->NewError(Wrap(st.error(), "update interfaces"));
    // Runs even if the refresh above failed; its error goes back to the network monitor, which
    // reports it.
    return checkUpdate();
  }

  // Builds the new list aside and swaps it in whole, so a failed query leaves the previous cache
  // in use.
  Status updateInterfaces() {
    auto links = rtnl::Links();
    if (!links) return Fail(links.error());
    auto addrs = rtnl::Addresses();
    if (!addrs) return Fail(addrs.error());
    std::vector<networkAddress> out;
    for (const auto& l : *links) {
      networkAddress n{.interfaceName = l.name, .interfaceIndex = l.index};
      for (const auto& a : *addrs) {
        if (a.ifindex == l.index) n.addresses.push_back(a.prefix);
      }
      out.push_back(std::move(n));
    }
    std::lock_guard l(mu_);
    addresses_ = std::move(out);
    return Status{};
  }

  // When a query fails or no route qualifies, name_ and index_ keep the last interface found.
  Status checkUpdate() {
    auto routes = rtnl::Routes(AF_INET);
    if (!routes) return Fail(routes.error());
    auto links = rtnl::Links();
    if (!links) return Fail(links.error());
    std::vector<RouteCandidate> candidates;
    for (const auto& r : *routes) {
      if (r.dst.bits != 0) continue;  // default routes only, of every table
      RouteCandidate c{.interfaceIndex = r.ifindex, .nextHop = r.gateway, .metric = r.metric};
      // Routes and links come from two separate queries, so a link may be missing from the second;
      // such a route is dropped.
      bool found = false;
      for (const auto& l : *links) {
        if (l.index != r.ifindex) continue;
        found = true;
        c.interfaceName = l.name;
        c.up = l.up;
        c.loopback = l.loopback;
        c.virtualDevice = l.pointToPoint;
      }
      if (found) candidates.push_back(std::move(c));
    }
    auto best = PickDefaultRoute(candidates);
    if (!best) return Fail(best.error());
    bool changed;
    {
      std::lock_guard l(mu_);
      // Compared and stored under one lock, so two checks at once do not both report the same
      // change. An interface recreated under its old name with a new index counts as changed; a
      // new gateway or metric on the same interface does not.
      changed = name_ != best->interfaceName || index_ != best->interfaceIndex;
      name_ = best->interfaceName;
      index_ = best->interfaceIndex;
    }
    // Called after the lock is released, as callbacks may call the lookups, which take mu_.
    if (changed) emit(EventInterfaceUpdate);
    return Status{};
  }

  void emit(int event) {
    for (auto& cb : callbacks_.Snapshot()) {
      if (auto st = cb(event); !st) networkMonitor_->NewError(st.error());
    }
  }

  const DefaultInterfaceMonitorOptions options_;
  NetworkUpdateMonitorPtr networkMonitor_;
  // Set from Start until Close.
  std::optional<CallbackHandle> element_;
  Callbacks<std::function<Status(int)>> callbacks_;
  mutable std::mutex mu_;
  std::vector<networkAddress> addresses_;
  std::string name_;
  // -1 until a default interface is found.
  int index_ = -1;
};

}  // namespace

NetworkUpdateMonitorPtr NewNetworkUpdateMonitor(ErrorHandler errorHandler) {
  return std::make_shared<networkUpdateMonitor>(std::move(errorHandler));
}

// The result shares ownership of the network monitor, which must not be null because Start calls
// it. Nothing is followed until both monitors are started.
DefaultInterfaceMonitorPtr NewDefaultInterfaceMonitor(NetworkUpdateMonitorPtr networkMonitor,
                                                      DefaultInterfaceMonitorOptions options) {
  return std::make_shared<defaultInterfaceMonitor>(std::move(networkMonitor), options);
}

}  // namespace tunstack
