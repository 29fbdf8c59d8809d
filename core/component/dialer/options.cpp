/*
 * Builds the settings of a dial or listen by running small closures over one record in list order.
 * The With functions only capture their values; nothing is set until applyOptions runs them over
 * the process-wide defaults.
 */
#include "core/component/dialer/options.hpp"

namespace core::component::dialer {

AtomicText DefaultInterface;
std::atomic<int32_t> DefaultRoutingMark{0};

Option WithInterface(std::string name) {
  return [name = std::move(name)](option& o) { o.interfaceName = name; };
}
Option WithAddrReuse(bool reuse) {
  return [reuse](option& o) { o.addrReuse = reuse; };
}
Option WithRoutingMark(int32_t mark) {
  return [mark](option& o) { o.routingMark = mark; };
}
Option WithResolver(resolver::ResolverPtr r) {
  return [r = std::move(r)](option& o) { o.resolver = r; };
}
Option WithIPv4Preferred() {
  return [](option& o) { o.prefer = 4; };
}
Option WithIPv6Preferred() {
  return [](option& o) { o.prefer = 6; };
}
Option WithOnlySingleStack(bool isIPv4) {
  return [isIPv4](option& o) { o.network = isIPv4 ? 4 : 6; };
}
Option WithTFO(bool tfo) {
  return [tfo](option& o) { o.tfo = tfo; };
}
// Wipes whatever earlier options and the defaults have set, so options meant to adjust the given
// record must follow it.
Option WithOption(option opt) {
  return [opt = std::move(opt)](option& o) { o = opt; };
}

option applyOptions(const Options& options) {
  option o;
  o.interfaceName = DefaultInterface.Load();
  o.routingMark = DefaultRoutingMark.load();
  for (const auto& apply : options) {
    // Calling an empty std::function throws std::bad_function_call, so an empty entry is skipped.
    if (apply) apply(o);
  }
  return o;
}

}  // namespace core::component::dialer
