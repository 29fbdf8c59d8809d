/*
 * Turns a TUN record into a running inbound and keeps the dialer's default interface and routing
 * mark in step with it. NewListener settles the device name and checks the ranges and hijack
 * targets before anything is opened, then builds the listener and calls Start. Start brings up the
 * monitors, the device and the stack in that order, as each is handed to the next; if a step
 * fails, NewListener calls Close, which copes with a half-started listener. From then on the
 * interface monitor's callback runs FlushDefaultInterface, until Close sets the flag that turns it
 * off.
 */
#include <atomic>
#include <charconv>
#include <mutex>

#include "core/common/format/format.hpp"
#include "core/component/dialer/options.hpp"
#include "core/component/iface/iface.hpp"
#include "core/listener/tun/inbound.hpp"
#include "core/log/log.hpp"
#include "tunstack/monitor.hpp"

namespace core::listener::tun {

namespace {

using common::errors::Fail;
using common::errors::Wrap;
using common::format::Sprintf;
using common::nnip::Prefix;

// These two stand in for a zero MTU or UDP timeout in the record.
constexpr uint32_t kDefaultMTU = 9000;
constexpr int64_t kDefaultUDPTimeout = 300;

std::vector<Prefix> prefixes(const std::vector<config::ListenPrefix>& list) {
  std::vector<Prefix> out;
  for (const auto& p : list) out.push_back(p.Build());
  return out;
}

// Joins the prefixes with spaces inside brackets, for the address text; an empty list gives "[]".
std::string prefixList(const std::vector<config::ListenPrefix>& list) {
  std::string s = "[";
  for (size_t i = 0; i < list.size(); ++i) s += (i ? " " : "") + list[i].String();
  return s + "]";
}

// The name under which NewStack is asked for a stack. A value outside the three cases is passed on
// as "unknown".
std::string stackName(const constant::TUNStack& s) {
  switch (static_cast<constant::TUNStack::Value>(s)) {
    case constant::TUNStack::Gvisor:
      return "gvisor";
    case constant::TUNStack::System:
      return "system";
    case constant::TUNStack::LWIP:
      return "lwip";
  }
  return "unknown";
}

// Sets up the start-up state of the device layer once per process.
void initOnce() {
  static std::once_flag once;
  std::call_once(once, [] { tunstack::SetAdapterTunnelType(kDefaultDevice); });
}

class tunListener final : public Listener, public std::enable_shared_from_this<tunListener> {
 public:
  // tunName_ is read from options_, not from the moved-from parameter, so options_ must stay
  // declared before tunName_.
  tunListener(config::Tun options, std::shared_ptr<ListenerHandler> h)
      : options_(std::move(options)), handler_(std::move(h)), tunName_(options_.Device) {}

  std::string Address() const override { return addrStr_; }
  config::Tun Config() const override { return options_; }

  // Asks the monitor for the interface towards each destination in turn and takes the first usable
  // name. If the first lookup gives the TUN device and the second "eth0", then "eth0" is stored.
  // When none is usable the dialer keeps its old interface.
  void FlushDefaultInterface() override {
    // Comes before the early return, so the mark is put back even when interface detection is off.
    protectOwnTraffic();
    if (!options_.AutoDetectInterface || !defaultInterfaceMonitor_) return;
    static const std::array<net::IP, 3> destinations{net::IP(net::IPv4::any()), net::IP(net::IPv6::any()),
                                                     net::IP(net::IPv4({1, 1, 1, 1}))};
    std::string found;
    for (const auto& d : destinations) {
      const std::string name = defaultInterfaceMonitor_->DefaultInterfaceName(d);
      // Binding the dialer to the TUN device would send the program's own traffic back into the
      // tunnel in a loop.
      if (name == tunName_) {
        log::Warnln("[TUN] Auto detect interface by %s get same name with tun", d.to_string());
        continue;
      }
      if (name.empty() || name == "<nil>") {
        log::Warnln("[TUN] Auto detect interface by %s get empty name.", d.to_string());
        continue;
      }
      found = name;
      break;
    }
    if (found.empty()) return;
    // Makes the comparison and the store one step, so that two flushes at once cannot both act on
    // the same old name.
    std::lock_guard l(flushMu_);
    const std::string old = component::dialer::DefaultInterface.Load();
    if (found == old) return;
    log::Warnln("[TUN] default interface changed by monitor, %s => %s", old, found);
    component::dialer::DefaultInterface.Store(found);
    component::iface::FlushCache();
  }

  Status Close() override {
    // Set first, so that a monitor callback arriving during the shutdown neither changes the
    // interface nor sets the mark again.
    closed_.store(true);
    std::optional<Error> last;
    auto keep = [&](Status st) {
      if (!st) last = st.error();
    };
    // The stack goes before the device it reads from, and the interface monitor before the network
    // monitor it was built on. Every part is closed even when an earlier one fails, and the last
    // error is returned.
    if (tunStack_) keep(tunStack_->Close());
    if (tunIf_) keep(tunIf_->Close());
    if (defaultInterfaceMonitor_) keep(defaultInterfaceMonitor_->Close());
    if (networkUpdateMonitor_) keep(networkUpdateMonitor_->Close());
    tunStack_.reset();
    tunIf_.reset();
    // True only if this listener put the mark in; a mark that came from the profile stays.
    if (markSet_) {
      // Only while no later setting replaced it.
      int32_t ours = kProtectMark;
      component::dialer::DefaultRoutingMark.compare_exchange_strong(ours, 0);
      markSet_ = false;
    }
    if (last) return Fail(*last);
    return Status{};
  }

  // Steps 6 to 10 of the start; a failure leaves the clean-up to the caller.
  Status Start() {
    // Weak, so that the monitor does not keep the handler alive; an error that comes after the
    // handler is gone is dropped.
    std::weak_ptr<ListenerHandler> h = handler_;
    networkUpdateMonitor_ = tunstack::NewNetworkUpdateMonitor([h](const Error& e) {
      if (auto handler = h.lock()) handler->NewError(Context::Background(), e);
    });
    if (auto st = networkUpdateMonitor_->Start(); !st) return Fail(Wrap(st.error(), "start NetworkUpdateMonitor"));
    defaultInterfaceMonitor_ =
        tunstack::NewDefaultInterfaceMonitor(networkUpdateMonitor_, {.OverrideAndroidVPN = true});
    // Works only once a shared_ptr owns the listener, so this cannot move into the constructor:
    // the pointer would be empty there and the callback would do nothing.
    std::weak_ptr<tunListener> self = weak_from_this();
    defaultInterfaceMonitor_->RegisterCallback([self](int) {
      if (auto l = self.lock(); l && !l->closed_.load()) l->FlushDefaultInterface();
      return Status{};
    });
    (void)defaultInterfaceMonitor_->Start();

    const uint32_t mtu = options_.MTU ? options_.MTU : kDefaultMTU;
    // NewListener has already refused ranges that do not parse, so the empty fallbacks below are
    // not used on that path.
    auto include = parseRange(uidToRange(options_.IncludeUID), options_.IncludeUIDRange);
    auto exclude = parseRange(uidToRange(options_.ExcludeUID), options_.ExcludeUIDRange);
    tunstack::Options o{.Name = tunName_,
                        .Inet4Address = prefixes(options_.Inet4Address),
                        .Inet6Address = prefixes(options_.Inet6Address),
                        .MTU = mtu,
                        .AutoRoute = options_.AutoRoute,
                        .StrictRoute = options_.StrictRoute,
                        .Inet4RouteAddress = prefixes(options_.Inet4RouteAddress),
                        .Inet6RouteAddress = prefixes(options_.Inet6RouteAddress),
                        .IncludeUID = include.value_or(std::vector<tunstack::UIDRange>{}),
                        .ExcludeUID = exclude.value_or(std::vector<tunstack::UIDRange>{}),
                        .IncludeAndroidUser = options_.IncludeAndroidUser,
                        .IncludePackage = options_.IncludePackage,
                        .ExcludePackage = options_.ExcludePackage,
                        .InterfaceMonitor = defaultInterfaceMonitor_};
    if (options_.AutoRoute) {
      // Must run before the mark is read. With no mark set, the device gets 0x2023; with a profile
      // mark of 100, it gets 100.
      protectOwnTraffic();
      o.ProtectMark = static_cast<uint32_t>(component::dialer::DefaultRoutingMark.load());
    }
    auto dev = tunOpen(o);
    if (!dev) return Fail(Wrap(dev.error(), "configure tun interface"));
    // Stored before the stack is built, so that Close also closes the device when the stack fails.
    tunIf_ = *dev;

    const std::string name = stackName(options_.Stack);
    tunstack::StackSettings settings{.Tun = tunIf_,
                                     .TunName = tunName_,
                                     .MTU = mtu,
                                     .Inet4Address = o.Inet4Address,
                                     .Inet6Address = o.Inet6Address,
                                     .EndpointIndependentNat = options_.EndpointIndependentNat,
                                     .UDPTimeout = options_.UDPTimeout ? options_.UDPTimeout : kDefaultUDPTimeout,
                                     .Handler = handler_,
                                     .Logger = [](const std::string& m) { log::Debugln("%s", m); }};
    auto stack = tunstack::NewStack(name, std::move(settings));
    if (!stack) return Fail(stack.error());
    tunStack_ = *stack;
    if (auto st = tunStack_->Start(); !st) return st;

    addrStr_ =
        Sprintf("%s(%s,%s), mtu: %d, auto route: %v, ip stack: %s", tunName_, prefixList(options_.Inet4Address),
                prefixList(options_.Inet6Address), mtu, options_.AutoRoute ? "true" : "false", options_.Stack.String());
    // Sets the interface at once instead of waiting for the first change the monitor reports.
    FlushDefaultInterface();
    return Status{};
  }

 private:
  // With auto-route the program's own sockets carry a firewall mark (the profile's routing
  // mark, or kProtectMark when it sets none) by which the device's rules and filters let their
  // traffic leave by the real interfaces. A later application of the profile writes the mark
  // again; this puts ours back.
  void protectOwnTraffic() {
    if (!options_.AutoRoute || closed_.load()) return;
    int32_t none = 0;
    // Swaps the mark in only where there is none, in one atomic step, so a mark the profile sets
    // at the same moment is not overwritten.
    if (component::dialer::DefaultRoutingMark.compare_exchange_strong(none, kProtectMark)) markSet_ = true;
  }

  std::atomic<bool> closed_{false};
  const config::Tun options_;
  std::shared_ptr<ListenerHandler> handler_;
  const std::string tunName_;
  std::string addrStr_;
  tunstack::TunPtr tunIf_;
  tunstack::StackPtr tunStack_;
  tunstack::NetworkUpdateMonitorPtr networkUpdateMonitor_;
  tunstack::DefaultInterfaceMonitorPtr defaultInterfaceMonitor_;
  std::mutex flushMu_;
  std::atomic<bool> markSet_{false};
};

}  // namespace

std::vector<tunstack::UIDRange> uidToRange(const std::vector<uint32_t>& uids) {
  std::vector<tunstack::UIDRange> out;
  // Both ends are the same number: UID 1000 becomes the range 1000 to 1000.
  for (uint32_t u : uids) out.push_back({u, u});
  return out;
}

// Takes the ranges by value and returns them with the parsed ones added at the end: "1000:2000"
// adds {1000, 2000}. On an error the caller gets no partial list.
Result<std::vector<tunstack::UIDRange>> parseRange(std::vector<tunstack::UIDRange> ranges,
                                                   const std::vector<std::string>& texts) {
  auto number = [](std::string_view s, std::string_view what) -> Result<uint32_t> {
    uint32_t v = 0;
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    // 4294967296, one more than 32 bits can hold, ends here.
    if (ec == std::errc::result_out_of_range) {
      return Fail(Wrap(Error(Sprintf("strconv.ParseUint: parsing %q: value out of range", s)), what));
    }
    // from_chars stops at the first character it cannot use, so the end position is checked too:
    // "12x" would otherwise pass as 12. A sign or a leading space is refused as well.
    if (ec != std::errc() || p != s.data() + s.size()) {
      return Fail(Wrap(Error(Sprintf("strconv.ParseUint: parsing %q: invalid syntax", s)), what));
    }
    return v;
  };
  for (const auto& text : texts) {
    // Splits at the first colon, so "1:2:3" fails on its end part "2:3".
    const auto colon = text.find(':');
    if (colon == std::string::npos) return Fail(Error("missing ':' in range: " + text));
    if (colon == 0) return Fail(Error("missing range start: " + text));
    if (colon == text.size() - 1) return Fail(Error("missing range end: " + text));
    auto start = number(std::string_view(text).substr(0, colon), "parse range start");
    if (!start) return Fail(start.error());
    auto end = number(std::string_view(text).substr(colon + 1), "parse range end");
    if (!end) return Fail(end.error());
    ranges.push_back({*start, *end});
  }
  return ranges;
}

Result<tunstack::TunPtr> tunOpen(const tunstack::Options& options, const DeviceOpener& open) {
  constexpr int kAttempts = 3;
  for (int i = 1;; ++i) {
    const auto began = std::chrono::steady_clock::now();
    auto dev = open(options);
    // A failure within a second is returned at once; only a slow one is tried again. After a third
    // slow failure its error is returned.
    if (dev || std::chrono::steady_clock::now() - began < std::chrono::seconds(1)) return dev;
    log::Warnln("Start Tun interface timeout: %s [retrying %d/%d]", dev.error(), i, kAttempts);
    if (i == kAttempts) return dev;
  }
}

Result<ListenerPtr> NewListener(constant::TCPQueue tcpIn, constant::UDPQueue udpIn,
                                adapter::inbound::Additions additions, const config::Tun& record) {
  initOnce();
  // Works on a copy, so Config later shows the device name really used, not the one in the
  // caller's record.
  config::Tun options = record;
  if (options.Device.empty()) options.Device = kDefaultDevice;
  if (!tunstack::ValidDeviceName(options.Device)) {
    log::Warnln("[TUN] device name %q cannot be used here, using %s", options.Device, kDefaultDevice);
    options.Device = kDefaultDevice;
  }
  // Only a check: the ranges are dropped here and parsed again in Start. A bad text thus fails
  // before any monitor or device is opened.
  if (auto r = parseRange(uidToRange(options.IncludeUID), options.IncludeUIDRange); !r) {
    return Fail(Wrap(r.error(), "parse include_uid_range"));
  }
  if (auto r = parseRange(uidToRange(options.ExcludeUID), options.ExcludeUIDRange); !r) {
    return Fail(Wrap(r.error(), "parse exclude_uid_range"));
  }
  // Must come before the options are moved into the listener below.
  auto dnsAdds = ParseDnsHijack(options.DNSHijack, prefixes(options.Inet4Address), prefixes(options.Inet6Address));
  if (!dnsAdds) return Fail(dnsAdds.error());
  auto h =
      std::make_shared<ListenerHandler>(std::move(tcpIn), std::move(udpIn), std::move(additions), std::move(*dnsAdds));
  auto l = std::make_shared<tunListener>(std::move(options), std::move(h));
  // The listener has no destructor that closes it, so monitors already started are stopped by the
  // explicit Close. Its result is ignored, and the caller gets the error that stopped the start.
  if (auto st = l->Start(); !st) {
    (void)l->Close();
    return Fail(st.error());
  }
  return ListenerPtr(l);
}

}  // namespace core::listener::tun
