/*
 * Decides which addresses count as routable and attaches interface-binding hooks to dialers and
 * listen configurations. The interface is looked up when the hook is added, so an unknown name
 * fails before any socket runs it.
 */
#include "core/component/dialer/bind.hpp"

#include <mutex>

#include "core/log/log.hpp"

namespace core::component::dialer {

namespace net = common::net;

bool isGlobalUnicast(const net::IP& ip) {
  if (ip.is_v4()) {
    const auto v4 = ip.to_v4();
    const uint32_t a = v4.to_uint();
    if (a == 0 || a == 0xffffffffu) return false;
    if ((a >> 24) == 127) return false;     // 127.0.0.0/8
    if ((a >> 28) == 0xe) return false;     // 224.0.0.0/4
    if ((a >> 16) == 0xa9fe) return false;  // 169.254.0.0/16
    return true;
  }
  const auto v6 = ip.to_v6();
  const auto b = v6.to_bytes();
  if (v6.is_unspecified() || v6.is_loopback()) return false;
  if (b[0] == 0xff) return false;                           // ff00::/8
  // The mask keeps the top two bits of the second byte, so fe80 through febf match and fec0 does
  // not.
  if (b[0] == 0xfe && (b[1] & 0xc0) == 0x80) return false;  // fe80::/10
  return true;
}

Status bindIfaceToDialer(const std::string& ifaceName, StreamDialer& d, std::string_view, const net::IP&) {
  auto ifc = iface::ResolveInterface(ifaceName);
  if (!ifc) return Fail(ifc.error());
  addControlToDialer(d, bindControl(**ifc));
  return {};
}

Result<std::string> bindIfaceToListenConfig(const std::string& ifaceName, ListenConfig& lc, std::string_view,
                                            std::string address) {
  auto ifc = iface::ResolveInterface(ifaceName);
  if (!ifc) return Fail(ifc.error());
  addControlToListenConfig(lc, bindControl(**ifc));
  return address;
}

void printMarkWarn() {
  // The flag is shared by all callers and threads, so repeated failures log one line.
  static std::once_flag once;
  std::call_once(once, [] { log::Warnln("Routing mark on socket is not supported on current platform"); });
}

}  // namespace core::component::dialer
