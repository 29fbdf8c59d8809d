#include "tunstack/rtnl.hpp"

#include <linux/fib_rules.h>
#include <linux/if.h>
#include <linux/if_addr.h>
#include <linux/if_arp.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <functional>
#include <span>

namespace tunstack::rtnl {

namespace {

using core::Error;
using core::common::errors::Fail;

Error sysError(std::string_view what, int err) { return core::common::errors::Wrap(Error(std::strerror(err)), what); }

// A request: the netlink header, the family header, then attributes.
class Message {
 public:
  Message(uint16_t type, uint16_t flags) {
    buf_.resize(NLMSG_HDRLEN);
    auto* h = header();
    h->nlmsg_type = type;
    h->nlmsg_flags = static_cast<uint16_t>(flags | NLM_F_REQUEST);
  }
  template <class T>
  T* Body() {
    const size_t at = buf_.size();
    buf_.resize(at + NLMSG_ALIGN(sizeof(T)));
    return reinterpret_cast<T*>(buf_.data() + at);
  }
  void Attr(uint16_t type, const void* data, size_t len) {
    const size_t at = buf_.size();
    buf_.resize(at + RTA_ALIGN(RTA_LENGTH(len)));
    auto* a = reinterpret_cast<rtattr*>(buf_.data() + at);
    a->rta_type = type;
    a->rta_len = static_cast<uint16_t>(RTA_LENGTH(len));
    std::memcpy(RTA_DATA(a), data, len);
  }
  void Attr32(uint16_t type, uint32_t v) { Attr(type, &v, sizeof v); }
  void AttrIP(uint16_t type, const IP& ip) {
    if (ip.is_v4()) {
      const auto b = ip.to_v4().to_bytes();
      Attr(type, b.data(), b.size());
    } else {
      const auto b = ip.to_v6().to_bytes();
      Attr(type, b.data(), b.size());
    }
  }
  std::span<uint8_t> Finish(uint32_t seq) {
    header()->nlmsg_len = static_cast<uint32_t>(buf_.size());
    header()->nlmsg_seq = seq;
    return buf_;
  }

 private:
  nlmsghdr* header() { return reinterpret_cast<nlmsghdr*>(buf_.data()); }
  std::vector<uint8_t> buf_;
};

std::atomic<uint32_t> nextSeq{1};

// One request on a fresh socket: every answer up to the acknowledgement (or the end of a dump)
// goes to each, one message at a time.
Status exchange(Message& m, const std::function<void(const nlmsghdr*)>& each, std::string_view what) {
  const int fd = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
  if (fd < 0) return Fail(sysError(what, errno));
  struct closer {
    int fd;
    ~closer() { ::close(fd); }
  } c{fd};
  timeval tv{.tv_sec = 5, .tv_usec = 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  const uint32_t seq = nextSeq.fetch_add(1);
  const auto bytes = m.Finish(seq);
  if (::sendto(fd, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) < 0) {
    return Fail(sysError(what, errno));
  }
  std::vector<uint8_t> buf(1 << 16);
  for (;;) {
    const ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(sysError(what, errno));
    }
    int len = static_cast<int>(n);
    for (auto* h = reinterpret_cast<nlmsghdr*>(buf.data()); NLMSG_OK(h, len); h = NLMSG_NEXT(h, len)) {
      if (h->nlmsg_seq != seq) continue;
      if (h->nlmsg_type == NLMSG_DONE) return Status{};
      if (h->nlmsg_type == NLMSG_ERROR) {
        if (h->nlmsg_len < NLMSG_LENGTH(sizeof(nlmsgerr))) return Fail(Error(std::string(what) + ": truncated answer"));
        const auto* e = static_cast<const nlmsgerr*>(NLMSG_DATA(h));
        if (e->error == 0) return Status{};
        return Fail(sysError(what, -e->error));
      }
      if (each) each(h);
    }
  }
}

Status request(Message& m, std::string_view what) { return exchange(m, nullptr, what); }

// The attributes that follow a family header of type T.
template <class T, class F>
void attrs(const nlmsghdr* h, F&& f) {
  auto* a = reinterpret_cast<const rtattr*>(reinterpret_cast<const uint8_t*>(NLMSG_DATA(h)) + NLMSG_ALIGN(sizeof(T)));
  int len = static_cast<int>(h->nlmsg_len) - static_cast<int>(NLMSG_LENGTH(sizeof(T)));
  for (; RTA_OK(a, len); a = RTA_NEXT(a, len)) f(a);
}

std::optional<IP> ipOf(const rtattr* a, int family) {
  const size_t len = RTA_PAYLOAD(a);
  const auto* p = static_cast<const uint8_t*>(RTA_DATA(a));
  if (family == AF_INET && len == 4) return IP(core::common::net::IPv4({p[0], p[1], p[2], p[3]}));
  if (family == AF_INET6 && len == 16) {
    core::common::net::IPv6::bytes_type b;
    std::memcpy(b.data(), p, 16);
    return IP(core::common::net::IPv6(b));
  }
  return std::nullopt;
}

uint32_t u32Of(const rtattr* a) {
  uint32_t v = 0;
  if (RTA_PAYLOAD(a) >= sizeof v) std::memcpy(&v, RTA_DATA(a), sizeof v);
  return v;
}

int familyOf(const Prefix& p) { return p.addr && p.addr->is_v6() ? AF_INET6 : AF_INET; }

Message ruleMessage(uint16_t type, uint16_t flags, const Rule& r) {
  Message m(type, flags);
  auto* f = m.Body<fib_rule_hdr>();
  f->family = static_cast<uint8_t>(r.family);
  f->action = FR_ACT_TO_TBL;
  f->table = static_cast<uint8_t>(r.table < 256 ? r.table : static_cast<uint32_t>(RT_TABLE_UNSPEC));
  m.Attr32(FRA_TABLE, r.table);
  m.Attr32(FRA_PRIORITY, r.priority);
  if (r.suppressPrefixLength) m.Attr32(FRA_SUPPRESS_PREFIXLEN, *r.suppressPrefixLength);
  if (r.fwmark) {
    m.Attr32(FRA_FWMARK, r.fwmark);
    m.Attr32(FRA_FWMASK, 0xffffffff);
  }
  return m;
}

}  // namespace

Result<int> LinkIndex(const std::string& name) {
  const unsigned idx = ::if_nametoindex(name.c_str());
  if (idx == 0) return Fail(sysError("interface " + name, errno));
  return static_cast<int>(idx);
}

Result<std::vector<Link>> Links() {
  Message m(RTM_GETLINK, NLM_F_DUMP);
  m.Body<ifinfomsg>()->ifi_family = AF_UNSPEC;
  std::vector<Link> out;
  auto st = exchange(
      m,
      [&](const nlmsghdr* h) {
        if (h->nlmsg_type != RTM_NEWLINK) return;
        const auto* i = static_cast<const ifinfomsg*>(NLMSG_DATA(h));
        Link l{.index = i->ifi_index,
               .up = (i->ifi_flags & IFF_UP) && (i->ifi_flags & IFF_RUNNING),
               .loopback = i->ifi_type == ARPHRD_LOOPBACK,
               .pointToPoint = i->ifi_type == ARPHRD_NONE};
        attrs<ifinfomsg>(h, [&](const rtattr* a) {
          if (a->rta_type == IFLA_IFNAME)
            l.name.assign(static_cast<const char*>(RTA_DATA(a)),
                          strnlen(static_cast<const char*>(RTA_DATA(a)), RTA_PAYLOAD(a)));
        });
        out.push_back(std::move(l));
      },
      "list interfaces");
  if (!st) return Fail(st.error());
  return out;
}

Result<std::vector<Address>> Addresses() {
  Message m(RTM_GETADDR, NLM_F_DUMP);
  m.Body<ifaddrmsg>()->ifa_family = AF_UNSPEC;
  std::vector<Address> out;
  auto st = exchange(
      m,
      [&](const nlmsghdr* h) {
        if (h->nlmsg_type != RTM_NEWADDR) return;
        const auto* i = static_cast<const ifaddrmsg*>(NLMSG_DATA(h));
        Address a{.ifindex = static_cast<int>(i->ifa_index), .prefix = {.bits = i->ifa_prefixlen}};
        std::optional<IP> local, address;
        attrs<ifaddrmsg>(h, [&](const rtattr* at) {
          if (at->rta_type == IFA_LOCAL) local = ipOf(at, i->ifa_family);
          if (at->rta_type == IFA_ADDRESS) address = ipOf(at, i->ifa_family);
        });
        a.prefix.addr = local ? local : address;
        if (a.prefix.addr) out.push_back(std::move(a));
      },
      "list addresses");
  if (!st) return Fail(st.error());
  return out;
}

Result<std::vector<Route>> Routes(int family) {
  Message m(RTM_GETROUTE, NLM_F_DUMP);
  m.Body<rtmsg>()->rtm_family = static_cast<uint8_t>(family);
  std::vector<Route> out;
  auto st = exchange(
      m,
      [&](const nlmsghdr* h) {
        if (h->nlmsg_type != RTM_NEWROUTE) return;
        const auto* r = static_cast<const rtmsg*>(NLMSG_DATA(h));
        if (r->rtm_type != RTN_UNICAST) return;
        Route route{.table = r->rtm_table, .dst = {.bits = r->rtm_dst_len}};
        attrs<rtmsg>(h, [&](const rtattr* a) {
          switch (a->rta_type) {
            case RTA_TABLE:
              route.table = u32Of(a);
              break;
            case RTA_OIF:
              route.ifindex = static_cast<int>(u32Of(a));
              break;
            case RTA_DST:
              route.dst.addr = ipOf(a, r->rtm_family);
              break;
            case RTA_GATEWAY:
              route.gateway = ipOf(a, r->rtm_family);
              break;
            case RTA_PRIORITY:
              route.metric = u32Of(a);
              break;
            default:
              break;
          }
        });
        if (!route.dst.addr) {
          route.dst.addr = family == AF_INET6 ? IP(core::common::net::IPv6::any()) : IP(core::common::net::IPv4::any());
        }
        out.push_back(std::move(route));
      },
      "list routes");
  if (!st) return Fail(st.error());
  return out;
}

Result<std::vector<Rule>> Rules(int family) {
  Message m(RTM_GETRULE, NLM_F_DUMP);
  m.Body<fib_rule_hdr>()->family = static_cast<uint8_t>(family);
  std::vector<Rule> out;
  auto st = exchange(
      m,
      [&](const nlmsghdr* h) {
        if (h->nlmsg_type != RTM_NEWRULE) return;
        const auto* f = static_cast<const fib_rule_hdr*>(NLMSG_DATA(h));
        Rule r{.family = f->family, .table = f->table};
        attrs<fib_rule_hdr>(h, [&](const rtattr* a) {
          if (a->rta_type == FRA_TABLE) r.table = u32Of(a);
          if (a->rta_type == FRA_PRIORITY) r.priority = u32Of(a);
          if (a->rta_type == FRA_SUPPRESS_PREFIXLEN && u32Of(a) != 0xffffffff) r.suppressPrefixLength = u32Of(a);
          if (a->rta_type == FRA_FWMARK) r.fwmark = u32Of(a);
        });
        out.push_back(r);
      },
      "list rules");
  if (!st) return Fail(st.error());
  return out;
}

Status SetLinkMTU(int ifindex, uint32_t mtu) {
  Message m(RTM_NEWLINK, NLM_F_ACK);
  auto* i = m.Body<ifinfomsg>();
  i->ifi_family = AF_UNSPEC;
  i->ifi_index = ifindex;
  m.Attr32(IFLA_MTU, mtu);
  return request(m, "set mtu");
}

Status SetLinkUp(int ifindex) {
  Message m(RTM_NEWLINK, NLM_F_ACK);
  auto* i = m.Body<ifinfomsg>();
  i->ifi_family = AF_UNSPEC;
  i->ifi_index = ifindex;
  i->ifi_flags = IFF_UP;
  i->ifi_change = IFF_UP;
  return request(m, "set link up");
}

Status AddAddress(int ifindex, const Prefix& prefix, bool noDAD) {
  if (!prefix.addr) return Fail(Error("add address: invalid prefix"));
  Message m(RTM_NEWADDR, NLM_F_ACK | NLM_F_CREATE | NLM_F_REPLACE);
  auto* a = m.Body<ifaddrmsg>();
  a->ifa_family = static_cast<uint8_t>(familyOf(prefix));
  a->ifa_prefixlen = static_cast<uint8_t>(prefix.bits);
  a->ifa_index = static_cast<uint32_t>(ifindex);
  a->ifa_flags = noDAD ? IFA_F_NODAD : 0;
  m.AttrIP(IFA_LOCAL, *prefix.addr);
  m.AttrIP(IFA_ADDRESS, *prefix.addr);
  if (noDAD) m.Attr32(IFA_FLAGS, IFA_F_NODAD);
  return request(m, "add address " + prefix.addr->to_string() + "/" + std::to_string(prefix.bits));
}

Status AddRoute(const Route& r) {
  if (!r.dst.addr) return Fail(Error("add route: invalid prefix"));
  Message m(RTM_NEWROUTE, NLM_F_ACK | NLM_F_CREATE | NLM_F_REPLACE);
  auto* rt = m.Body<rtmsg>();
  rt->rtm_family = static_cast<uint8_t>(familyOf(r.dst));
  rt->rtm_dst_len = static_cast<uint8_t>(r.dst.bits);
  rt->rtm_table = static_cast<uint8_t>(r.table < 256 ? r.table : static_cast<uint32_t>(RT_TABLE_UNSPEC));
  rt->rtm_protocol = RTPROT_STATIC;
  rt->rtm_scope = RT_SCOPE_LINK;
  rt->rtm_type = RTN_UNICAST;
  m.Attr32(RTA_TABLE, r.table);
  m.AttrIP(RTA_DST, *r.dst.addr);
  m.Attr32(RTA_OIF, static_cast<uint32_t>(r.ifindex));
  if (r.metric) m.Attr32(RTA_PRIORITY, r.metric);
  return request(m, "add route");
}

Status AddRule(const Rule& r) {
  Message m = ruleMessage(RTM_NEWRULE, NLM_F_ACK | NLM_F_CREATE | NLM_F_EXCL, r);
  return request(m, "add rule");
}

Status DeleteRule(const Rule& r) {
  Message m = ruleMessage(RTM_DELRULE, NLM_F_ACK, r);
  return request(m, "delete rule");
}

Monitor::Monitor() = default;

Monitor::~Monitor() {
  if (fd_ >= 0) ::close(fd_);
}

Status Monitor::Open() {
  fd_ = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_ROUTE);
  if (fd_ < 0) return Fail(sysError("open route monitor", errno));
  sockaddr_nl local{};
  local.nl_family = AF_NETLINK;
  local.nl_groups = RTMGRP_LINK | RTMGRP_IPV4_IFADDR | RTMGRP_IPV6_IFADDR | RTMGRP_IPV4_ROUTE | RTMGRP_IPV6_ROUTE;
  if (::bind(fd_, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
    const int err = errno;
    ::close(fd_);
    fd_ = -1;
    return Fail(sysError("open route monitor", err));
  }
  return Status{};
}

bool Monitor::Drain() {
  uint8_t buf[8192];
  for (;;) {
    const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n > 0) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
    // ENOBUFS: notifications were lost; the reader re-reads the whole state anyway.
    if (n < 0 && (errno == EINTR || errno == ENOBUFS)) continue;
    return false;
  }
}

}  // namespace tunstack::rtnl
