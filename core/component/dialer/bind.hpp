// Socket hooks for interface binding, address reuse and routing marks.
//
//   StreamDialer d;
//   if (auto st = bindIfaceToDialer("eth0", d, "tcp", dest); !st) return st;   // "interface not found"
//   addrReuseToListenConfig(lc);
//
// On Linux an interface binding is SO_BINDTODEVICE and a routing mark is SO_MARK. Sockets that
// talk to a loopback, link-local or multicast address (or an unspecified one) are never bound:
// those addresses do not leave through the chosen interface.
#pragma once

#include <string>
#include <string_view>

#include "core/component/dialer/socket.hpp"
#include "core/component/iface/iface.hpp"

namespace core::component::dialer {

// False for unspecified, limited-broadcast, loopback, multicast and link-local addresses. An
// IPv4-mapped IPv6 address is judged as IPv6.
bool isGlobalUnicast(const common::net::IP& ip);

// The interface-binding hook for ifc.
Control bindControl(const iface::Interface& ifc);

// Looks ifaceName up in the interface table and adds its binding hook ("interface not found"
// when the table has no such name); the destination plays no part here.
Status bindIfaceToDialer(const std::string& ifaceName, StreamDialer& d, std::string_view network,
                         const common::net::IP& destination);
// The same for a listen configuration; the local address comes back unchanged.
Result<std::string> bindIfaceToListenConfig(const std::string& ifaceName, ListenConfig& lc, std::string_view network,
                                            std::string address);

// Adds a hook that sets SO_REUSEADDR; a failure to set it is ignored.
void addrReuseToListenConfig(ListenConfig& lc);

// Adds a hook that sets the routing mark. Where the system refuses the mark the dial goes on
// unmarked and the warning is logged once.
void bindMarkToDialer(int32_t mark, StreamDialer& d, std::string_view network, const common::net::IP& destination);
void bindMarkToListenConfig(int32_t mark, ListenConfig& lc, std::string_view network, std::string_view address);

// Logs "Routing mark on socket is not supported on current platform" once per process.
void printMarkWarn();

}  // namespace core::component::dialer
