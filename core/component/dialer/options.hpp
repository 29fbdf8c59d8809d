// Dial options: a list of functions applied in order over a fresh record that starts from the
// process-wide default interface name and routing mark, so a later option wins.
//
//   auto c = co_await DialContext(ctx, "tcp", "example.org:443",
//                                 {WithInterface("eth0"), WithIPv4Preferred(), WithTFO(true)});
//   DefaultInterface.Store("wlan0");   // by the executor and the TUN interface monitor
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/component/resolver/resolver.hpp"

namespace core::component::dialer {

// The settings of one dial or listen.
struct option {
  std::string interfaceName;       // bind sockets to this interface; empty: no binding
  bool addrReuse = false;          // packet sockets get SO_REUSEADDR
  int32_t routingMark = 0;         // SO_MARK on every socket; 0: none
  int network = 0;                 // 0: both IP families; 4: IPv4 only; 6: IPv6 only
  int prefer = 0;                  // family with the head start in a dual-stack race: 4, 6 or 0
  bool tfo = false;                // stream connections use TCP Fast Open
  resolver::ResolverPtr resolver;  // for host names; none: the proxy-server-host lookups
};

// Edits an option record.
using Option = std::function<void(option&)>;
using Options = std::vector<Option>;

Option WithInterface(std::string name);
Option WithAddrReuse(bool reuse);
Option WithRoutingMark(int32_t mark);
Option WithResolver(resolver::ResolverPtr r);
Option WithIPv4Preferred();
Option WithIPv6Preferred();
// Only IPv4 (isIPv4) or only IPv6.
Option WithOnlySingleStack(bool isIPv4);
Option WithTFO(bool tfo);
// Replaces the whole record with a copy of o.
Option WithOption(option o);

// A text read and written from any thread.
class AtomicText {
 public:
  AtomicText() : v_(std::make_shared<const std::string>()) {}
  std::string Load() const { return *v_.load(); }
  void Store(std::string s) { v_.store(std::make_shared<const std::string>(std::move(s))); }

 private:
  std::atomic<std::shared_ptr<const std::string>> v_;
};

// The outbound interface every dial starts from (empty: none).
extern AtomicText DefaultInterface;
// The routing mark every dial starts from (0: none).
extern std::atomic<int32_t> DefaultRoutingMark;

// A new record from the current defaults with the options applied in order.
option applyOptions(const Options& options);

}  // namespace core::component::dialer
