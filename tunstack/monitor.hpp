// The interface monitors: the network-update monitor calls its callbacks after the kernel
// reported route, address or link changes (a burst of notifications makes one call), and the
// default-interface monitor, registered on it, finds the machine's default interface again each
// time and tells its own callbacks when that changed.
//
//   auto net = NewNetworkUpdateMonitor([](const Error& e) { log(e); });
//   auto def = NewDefaultInterfaceMonitor(net, {});
//   net->Start();  def->Start();
//   def->RegisterCallback([](int event) { follow(); return Status{}; });
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/common/errors/errors.hpp"
#include "core/common/net/addr.hpp"
#include "core/common/nnip/nnip.hpp"

namespace tunstack {

using core::Error;
using core::Result;
using core::Status;

// A callback's place in its list, for UnregisterCallback.
using CallbackHandle = uint64_t;

// Where the monitors' own failures and their callbacks' errors go.
using ErrorHandler = std::function<void(const Error&)>;

class NetworkUpdateMonitor {
 public:
  virtual ~NetworkUpdateMonitor() = default;
  virtual Status Close() = 0;
  virtual void NewError(const Error& err) = 0;
  virtual CallbackHandle RegisterCallback(std::function<Status()> cb) = 0;
  // Starts following the kernel's notifications.
  virtual Status Start() = 0;
  virtual void UnregisterCallback(CallbackHandle h) = 0;
};
using NetworkUpdateMonitorPtr = std::shared_ptr<NetworkUpdateMonitor>;

struct DefaultInterfaceMonitorOptions {
  bool OverrideAndroidVPN = false;  // no effect on this platform
};

// The event the callbacks get when the default interface changed.
inline constexpr int EventInterfaceUpdate = 1;

class DefaultInterfaceMonitor {
 public:
  virtual ~DefaultInterfaceMonitor() = default;
  virtual bool AndroidVPNEnabled() const = 0;
  virtual Status Close() = 0;
  // The interface of a local prefix holding address, else the default interface (-1 / "" when
  // none was ever found).
  virtual int DefaultInterfaceIndex(const core::common::net::IP& address) = 0;
  virtual std::string DefaultInterfaceName(const core::common::net::IP& address) = 0;
  virtual bool OverrideAndroidVPN() const = 0;
  virtual CallbackHandle RegisterCallback(std::function<Status(int event)> cb) = 0;
  virtual Status Start() = 0;
  virtual void UnregisterCallback(CallbackHandle h) = 0;
};
using DefaultInterfaceMonitorPtr = std::shared_ptr<DefaultInterfaceMonitor>;

// How long after the first notification of a burst the callbacks run, the rest of the burst
// waiting with it.
inline constexpr std::chrono::milliseconds kSettleTime{500};

NetworkUpdateMonitorPtr NewNetworkUpdateMonitor(ErrorHandler errorHandler);
DefaultInterfaceMonitorPtr NewDefaultInterfaceMonitor(NetworkUpdateMonitorPtr networkMonitor,
                                                      DefaultInterfaceMonitorOptions options);

// One candidate of the default-interface choice: a default route and what is known of its
// interface.
struct RouteCandidate {
  std::string interfaceName;
  int interfaceIndex = 0;
  std::optional<core::common::net::IP> nextHop;
  uint32_t metric = 0;
  bool up = false;
  bool loopback = false;
  bool virtualDevice = false;  // a device without link layer (a TUN device, another VPN's)
};

// The winner among the candidates: lowest metric, the earlier one on a tie; interfaces that are
// down, loopback or virtual, and routes through 25.255.255.254, never win. "no route to
// internet" when none qualifies.
Result<RouteCandidate> PickDefaultRoute(const std::vector<RouteCandidate>& candidates);

}  // namespace tunstack
