// Linux: getifaddrs lists every link (AF_PACKET: index and hardware address) and every
// address with its netmask.
#include <ifaddrs.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

#include "core/common/format/format.hpp"
#include "core/component/iface/iface.hpp"

namespace core::component::iface {

namespace {

// The address bytes of sa read as the given family (a netmask is read as its address's family).
std::span<const uint8_t> sockaddrBytes(const sockaddr* sa, int family) {
  if (!sa) return {};
  if (family == AF_INET)
    return {reinterpret_cast<const uint8_t*>(&reinterpret_cast<const sockaddr_in*>(sa)->sin_addr), 4};
  if (family == AF_INET6)
    return {reinterpret_cast<const uint8_t*>(&reinterpret_cast<const sockaddr_in6*>(sa)->sin6_addr), 16};
  return {};
}

}  // namespace

Result<InterfaceMap> readInterfaces() {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) {
    return Fail(
        Errorf("route ip+net: %s", common::errors::FromErrorCode(std::error_code(errno, std::system_category()))));
  }
  std::unique_ptr<ifaddrs, void (*)(ifaddrs*)> owner(list, &::freeifaddrs);

  // Built in the system's order; the map is made at the end from finished records.
  std::vector<Interface> found;
  auto record = [&](const char* name) -> Interface& {
    auto it = std::find_if(found.begin(), found.end(), [&](const Interface& i) { return i.Name == name; });
    if (it != found.end()) return *it;
    Interface& i = found.emplace_back();
    i.Name = name;
    i.Index = static_cast<int>(::if_nametoindex(name));
    return i;
  };

  for (const ifaddrs* a = list; a; a = a->ifa_next) {
    if (!a->ifa_name) continue;
    Interface& ifc = record(a->ifa_name);
    if (!a->ifa_addr) continue;
    if (a->ifa_addr->sa_family == AF_PACKET) {
      const auto* ll = reinterpret_cast<const sockaddr_ll*>(a->ifa_addr);
      ifc.Index = ll->sll_ifindex;
      const size_t n = std::min<size_t>(ll->sll_halen, sizeof ll->sll_addr);
      // An all-zero address (loopback, tunnels) means the interface has none.
      if (std::any_of(ll->sll_addr, ll->sll_addr + n, [](uint8_t b) { return b != 0; }))
        ifc.HardwareAddr.assign(ll->sll_addr, ll->sll_addr + n);
      continue;
    }
    const int family = a->ifa_addr->sa_family;
    const auto addr = sockaddrBytes(a->ifa_addr, family);
    if (addr.empty()) continue;
    ifc.Addrs.push_back(prefixFromMask(addr, sockaddrBytes(a->ifa_netmask, family)));
  }

  InterfaceMap table;
  for (auto& i : found) {
    std::string name = i.Name;
    table.insert_or_assign(std::move(name), std::make_shared<const Interface>(std::move(i)));
  }
  return table;
}

}  // namespace core::component::iface
