// Linux: the kernel's socket table through netlink sock_diag gives the socket bound to the
// source address and port (its inode and owner), /proc/*/fd the process that holds that
// inode, and /proc/PID/exe its executable.
#include <dirent.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <string>
#include <memory>
#include <system_error>
#include <vector>

#include "core/common/format/format.hpp"
#include "core/component/process/process.hpp"

namespace core::component::process {

namespace {

Error systemError(std::string_view what, int err) {
  return Errorf("%s: %s", what, common::errors::FromErrorCode(std::error_code(err, std::system_category())));
}

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

struct SocketRow {
  uint32_t uid;
  uint32_t inode;
};

// What a socket of the dump must look like to be the one asked for.
struct Query {
  uint8_t family;                  // AF_INET or AF_INET6
  uint8_t protocol;                // IPPROTO_TCP or IPPROTO_UDP
  std::array<uint8_t, 16> addr{};  // the first 4 bytes for AF_INET
  bool hasAddr = false;            // false: only a socket bound to the unspecified address matches
  uint16_t port;
};

bool matches(const Query& q, const inet_diag_msg& m) {
  if (ntohs(m.id.idiag_sport) != q.port || m.idiag_inode == 0) return false;
  const size_t len = q.family == AF_INET ? 4 : 16;
  const auto* local = reinterpret_cast<const uint8_t*>(m.id.idiag_src);
  if (q.hasAddr && std::memcmp(local, q.addr.data(), len) == 0) return true;
  if (q.protocol != IPPROTO_UDP) return false;
  for (size_t i = 0; i < len; ++i)
    if (local[i] != 0) return false;
  return true;  // a UDP socket bound to every address
}

// Dumps the sockets of one family and protocol (TCP: established ones only) and returns the
// first that matches; nothing when none does.
Result<std::optional<SocketRow>> findSocket(const Query& q) {
  Fd fd(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
  if (fd.get() < 0) return Fail(systemError("open sock_diag", errno));

  struct {
    nlmsghdr nlh;
    inet_diag_req_v2 req;
  } msg{};
  msg.nlh.nlmsg_len = sizeof msg;
  msg.nlh.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  msg.nlh.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
  msg.req.sdiag_family = q.family;
  msg.req.sdiag_protocol = q.protocol;
  msg.req.idiag_states = q.protocol == IPPROTO_TCP ? (1u << TCP_ESTABLISHED) : ~0u;
  sockaddr_nl kernel{.nl_family = AF_NETLINK};
  if (::sendto(fd.get(), &msg, sizeof msg, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) < 0)
    return Fail(systemError("sock_diag request", errno));

  std::vector<nlmsghdr> buf(32768 / sizeof(nlmsghdr));  // aligned for the headers
  std::optional<SocketRow> found;
  for (;;) {
    // Peek at the size first so that no reply is cut short.
    const ssize_t want = ::recv(fd.get(), nullptr, 0, MSG_PEEK | MSG_TRUNC);
    if (want > 0 && static_cast<size_t>(want) > buf.size() * sizeof(nlmsghdr))
      buf.resize(static_cast<size_t>(want) / sizeof(nlmsghdr) + 1);
    const ssize_t n = want < 0 ? want : ::recv(fd.get(), buf.data(), buf.size() * sizeof(nlmsghdr), 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(systemError("sock_diag reply", errno));
    }
    int left = static_cast<int>(n);
    for (auto* h = buf.data(); NLMSG_OK(h, left); h = NLMSG_NEXT(h, left)) {
      if (h->nlmsg_type == NLMSG_DONE) return found;
      if (h->nlmsg_type == NLMSG_ERROR) {
        if (h->nlmsg_len < NLMSG_LENGTH(sizeof(nlmsgerr))) return Fail("sock_diag: truncated error reply");
        const auto* e = static_cast<const nlmsgerr*>(NLMSG_DATA(h));
        return Fail(systemError("sock_diag", -e->error));
      }
      if (found || h->nlmsg_type != SOCK_DIAG_BY_FAMILY || h->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) continue;
      const auto* m = static_cast<const inet_diag_msg*>(NLMSG_DATA(h));
      if (matches(q, *m)) found = SocketRow{m->idiag_uid, m->idiag_inode};
    }
    if (n == 0) return found;
  }
}

bool allDigits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// The process that holds the socket inode among its open files.
std::optional<std::string> findPidOfInode(uint32_t inode) {
  const std::string want = "socket:[" + std::to_string(inode) + "]";
  std::unique_ptr<DIR, int (*)(DIR*)> proc(::opendir("/proc"), &::closedir);
  if (!proc) return std::nullopt;
  std::string link(want.size() + 1, '\0');
  while (const dirent* p = ::readdir(proc.get())) {
    if (!allDigits(p->d_name)) continue;
    const std::string fdDir = std::string("/proc/") + p->d_name + "/fd";
    std::unique_ptr<DIR, int (*)(DIR*)> fds(::opendir(fdDir.c_str()), &::closedir);
    if (!fds) continue;  // gone, or not ours to read
    while (const dirent* f = ::readdir(fds.get())) {
      if (!allDigits(f->d_name)) continue;
      const std::string path = fdDir + "/" + f->d_name;
      const ssize_t n = ::readlink(path.c_str(), link.data(), link.size());
      if (n == static_cast<ssize_t>(want.size()) && std::string_view(link.data(), n) == want) return p->d_name;
    }
  }
  return std::nullopt;
}

Result<std::string> executablePath(const std::string& pid) {
  const std::string exe = "/proc/" + pid + "/exe";
  std::string path(4096, '\0');
  const ssize_t n = ::readlink(exe.c_str(), path.data(), path.size());
  if (n < 0) return Fail(systemError("readlink " + exe, errno));
  path.resize(static_cast<size_t>(n));
  return path;
}

}  // namespace

Result<ProcessOwner> findProcessName(std::string_view network, const std::optional<net::IP>& srcIP, uint16_t srcPort) {
  uint8_t protocol;
  if (network == "tcp") {
    protocol = IPPROTO_TCP;
  } else if (network == "udp") {
    protocol = IPPROTO_UDP;
  } else {
    return Fail(ErrInvalidNetwork);
  }

  // An IPv4 source may belong to an IPv4 socket or to a dual-stack IPv6 socket that holds it in
  // the mapped form; an IPv6 source only to an IPv6 socket.
  std::vector<Query> queries;
  if (!srcIP || srcIP->is_v4() || srcIP->to_v6().is_v4_mapped()) {
    Query v4{.family = AF_INET, .protocol = protocol, .hasAddr = srcIP.has_value(), .port = srcPort};
    Query v6{.family = AF_INET6, .protocol = protocol, .hasAddr = srcIP.has_value(), .port = srcPort};
    if (srcIP) {
      const auto b4 = srcIP->is_v4()
                          ? srcIP->to_v4().to_bytes()
                          : boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, srcIP->to_v6()).to_bytes();
      std::copy(b4.begin(), b4.end(), v4.addr.begin());
      const auto b6 = boost::asio::ip::make_address_v6(boost::asio::ip::v4_mapped, net::IPv4(b4)).to_bytes();
      std::copy(b6.begin(), b6.end(), v6.addr.begin());
    }
    queries = {v4, v6};
  } else {
    Query v6{.family = AF_INET6, .protocol = protocol, .hasAddr = true, .port = srcPort};
    const auto b6 = srcIP->to_v6().to_bytes();
    std::copy(b6.begin(), b6.end(), v6.addr.begin());
    queries = {v6};
  }

  for (const auto& q : queries) {
    auto row = findSocket(q);
    if (!row) return Fail(row.error());
    if (!*row) continue;
    const auto pid = findPidOfInode((*row)->inode);
    if (!pid) return Fail(ErrNotFound);
    auto path = executablePath(*pid);
    if (!path) return Fail(path.error());
    return ProcessOwner{.Uid = (*row)->uid, .Path = std::move(*path)};
  }
  return Fail(ErrNotFound);
}

}  // namespace core::component::process
