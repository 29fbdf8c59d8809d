#include <linux/netfilter_ipv4.h>
#include <linux/netfilter_ipv6/ip6_tables.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>

#include "core/listener/redir/redir.hpp"

namespace core::listener::redir {

Result<net::AddrPort> parserPacket(const net::Conn& conn) {
  // Through the wrappers down to the socket.
  const auto* tcp = dynamic_cast<const net::TcpConn*>(&conn);
  if (!tcp) return Fail(Error("not a TCP connection"));
  const int fd = tcp->NativeHandle();
  sockaddr_storage ss{};
  socklen_t len = sizeof(ss);
  const bool v6 =
      conn.LocalAddr().ip && conn.LocalAddr().ip->addr.is_v6() && !conn.LocalAddr().ip->addr.to_v6().is_v4_mapped();
  const int rc = v6 ? ::getsockopt(fd, SOL_IPV6, IP6T_SO_ORIGINAL_DST, &ss, &len)
                    : ::getsockopt(fd, SOL_IP, SO_ORIGINAL_DST, &ss, &len);
  if (rc != 0) return Fail(common::errors::FromErrorCode(std::error_code(errno, std::system_category())));
  if (ss.ss_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(&ss);
    return net::AddrPort{net::IPv4(ntohl(in->sin_addr.s_addr)), ntohs(in->sin_port)};
  }
  if (ss.ss_family == AF_INET6) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(&ss);
    net::IPv6::bytes_type b;
    std::memcpy(b.data(), &in6->sin6_addr, 16);
    return net::AddrPort{net::Unmap(net::IPv6(b)), ntohs(in6->sin6_port)};
  }
  return Fail(Error("original destination of unknown family"));
}

}  // namespace core::listener::redir
