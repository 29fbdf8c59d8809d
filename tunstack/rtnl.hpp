// Requests and dumps on rtnetlink, the kernel's interface to links, addresses, routes and
// policy-routing rules: what the TUN device and the interface monitors need of it.
//
//   auto idx = rtnl::LinkIndex("tun0");
//   rtnl::AddAddress(*idx, prefix);
//   rtnl::AddRoute({.table = 2022, .ifindex = *idx, .dst = defaultRoute});
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/common/errors/errors.hpp"
#include "core/common/net/addr.hpp"
#include "core/common/nnip/nnip.hpp"

namespace tunstack::rtnl {

using core::Result;
using core::Status;
using core::common::net::IP;
using core::common::nnip::Prefix;

struct Link {
  int index = 0;
  std::string name;
  bool up = false;            // administratively up and running
  bool loopback = false;      // the software loopback
  bool pointToPoint = false;  // a device without link-layer addresses (TUN and the like)
};

struct Address {
  int ifindex = 0;
  Prefix prefix;
};

struct Route {
  uint32_t table = 0;
  int ifindex = 0;
  Prefix dst;
  std::optional<IP> gateway;
  uint32_t metric = 0;
};

struct Rule {
  int family = 0;  // AF_INET or AF_INET6
  uint32_t priority = 0;
  uint32_t table = 0;
  // With 0: routes of the table with a prefix of length 0 (default routes) are ignored, so
  // that only the more specific routes of the table win there.
  std::optional<uint32_t> suppressPrefixLength;
  // Only packets with this firewall mark; 0: all.
  uint32_t fwmark = 0;
};

Result<int> LinkIndex(const std::string& name);
Result<std::vector<Link>> Links();
Result<std::vector<Address>> Addresses();
// Every route of the family, in the kernel's order.
Result<std::vector<Route>> Routes(int family);
Result<std::vector<Rule>> Rules(int family);

Status SetLinkMTU(int ifindex, uint32_t mtu);
Status SetLinkUp(int ifindex);
// noDAD: the address is usable at once, without duplicate address detection (IPv6).
Status AddAddress(int ifindex, const Prefix& prefix, bool noDAD = true);
Status AddRoute(const Route& r);
Status AddRule(const Rule& r);
Status DeleteRule(const Rule& r);

// A socket that receives the kernel's notifications of link, address and route changes.
class Monitor {
 public:
  Monitor();
  ~Monitor();
  Monitor(const Monitor&) = delete;
  Monitor& operator=(const Monitor&) = delete;
  Status Open();
  int Fd() const { return fd_; }
  // Reads and drops whatever notifications are waiting; false once the socket failed.
  bool Drain();

 private:
  int fd_ = -1;
};

}  // namespace tunstack::rtnl
