#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <optional>

#include <gtest/gtest.h>

#include "core/component/process/process.hpp"

namespace core::component::process {
namespace {

// One socket for the test's lifetime.
class Socket {
 public:
  Socket(int family, int type) : fd_(::socket(family, type | SOCK_CLOEXEC, 0)) {}
  ~Socket() {
    if (fd_ >= 0) ::close(fd_);
  }
  int fd() const { return fd_; }

 private:
  int fd_;
};

sockaddr_storage endpoint(const char* ip, uint16_t port) {
  sockaddr_storage ss{};
  if (std::string_view(ip).find(':') == std::string_view::npos) {
    auto* a = reinterpret_cast<sockaddr_in*>(&ss);
    a->sin_family = AF_INET;
    a->sin_port = htons(port);
    inet_pton(AF_INET, ip, &a->sin_addr);
  } else {
    auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
    a->sin6_family = AF_INET6;
    a->sin6_port = htons(port);
    inet_pton(AF_INET6, ip, &a->sin6_addr);
  }
  return ss;
}

uint16_t localPort(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
  return ntohs(ss.ss_family == AF_INET ? reinterpret_cast<sockaddr_in*>(&ss)->sin_port
                                       : reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port);
}

void bindTo(const Socket& s, const char* ip) {
  auto ep = endpoint(ip, 0);
  const socklen_t len = ep.ss_family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
  ASSERT_EQ(::bind(s.fd(), reinterpret_cast<sockaddr*>(&ep), len), 0) << ip;
}

// A TCP listener on ip and a client connected to it; the client's port is the source port a
// proxy listener would see.
struct Connection {
  Socket listener, client;
  uint16_t clientPort = 0, listenPort = 0;
  Connection(int family, const char* ip) : listener(family, SOCK_STREAM), client(family, SOCK_STREAM) {
    bindTo(listener, ip);
    ::listen(listener.fd(), 4);
    listenPort = localPort(listener.fd());
    auto ep = endpoint(ip, listenPort);
    const socklen_t len = family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
    EXPECT_EQ(::connect(client.fd(), reinterpret_cast<sockaddr*>(&ep), len), 0);
    clientPort = localPort(client.fd());
  }
};

std::string selfPath() { return std::filesystem::read_symlink("/proc/self/exe").string(); }

net::IP ip(const char* s) { return boost::asio::ip::make_address(s); }

TEST(FindProcessNameLinux, FindsTheOwnerOfItsOwnTcpConnection) {
  Connection c(AF_INET, "127.0.0.1");
  auto owner = FindProcessName("tcp", ip("127.0.0.1"), c.clientPort);
  ASSERT_TRUE(owner) << owner.error().Message();
  EXPECT_EQ(owner->Path, selfPath());
  EXPECT_EQ(owner->Uid, ::getuid());
  // The IPv4-mapped form of the source names the same socket.
  auto mapped = FindProcessName("tcp", ip("::ffff:127.0.0.1"), c.clientPort);
  ASSERT_TRUE(mapped) << mapped.error().Message();
  EXPECT_EQ(mapped->Path, selfPath());
  // Another address, UDP, and a listening (not established) socket find nothing.
  EXPECT_EQ(FindProcessName("tcp", ip("127.0.0.2"), c.clientPort).error(), ErrNotFound);
  EXPECT_EQ(FindProcessName("udp", ip("127.0.0.1"), c.clientPort).error(), ErrNotFound);
  EXPECT_EQ(FindProcessName("tcp", ip("127.0.0.1"), c.listenPort).error(), ErrNotFound);
}

TEST(FindProcessNameLinux, Ipv6AndDualStackSockets) {
  Connection c6(AF_INET6, "::1");
  auto owner = FindProcessName("tcp", ip("::1"), c6.clientPort);
  ASSERT_TRUE(owner) << owner.error().Message();
  EXPECT_EQ(owner->Path, selfPath());

  // A dual-stack IPv6 client talking IPv4 is held in the mapped form by the kernel.
  Connection dual(AF_INET6, "::ffff:127.0.0.1");
  auto viaV4 = FindProcessName("tcp", ip("127.0.0.1"), dual.clientPort);
  ASSERT_TRUE(viaV4) << viaV4.error().Message();
  EXPECT_EQ(viaV4->Path, selfPath());
}

TEST(FindProcessNameLinux, UdpBoundToEveryAddressMatchesAnySource) {
  Socket any(AF_INET, SOCK_DGRAM);
  bindTo(any, "0.0.0.0");
  const uint16_t port = localPort(any.fd());
  for (const char* src : {"127.0.0.1", "10.9.8.7"}) {
    auto owner = FindProcessName("udp", ip(src), port);
    ASSERT_TRUE(owner) << src << ": " << owner.error().Message();
    EXPECT_EQ(owner->Path, selfPath());
  }
  EXPECT_TRUE(FindProcessName("udp", std::nullopt, port));

  Socket one(AF_INET, SOCK_DGRAM);
  bindTo(one, "127.0.0.1");
  const uint16_t onePort = localPort(one.fd());
  EXPECT_TRUE(FindProcessName("udp", ip("127.0.0.1"), onePort));
  EXPECT_EQ(FindProcessName("udp", ip("127.0.0.2"), onePort).error(), ErrNotFound);
  EXPECT_EQ(FindProcessName("udp", std::nullopt, onePort).error(), ErrNotFound);
}

// From a task: the walk runs on the blocking pool, and its outcome is kept for a moment by
// network and source port, so a socket gone since still reads as it was until the cache forgets.
TEST(LookupProcess, OffTheIoThreadAndKeptForAMoment) {
  ClearLookupCache();
  std::optional<Connection> c(std::in_place, AF_INET, "127.0.0.1");
  const uint16_t port = c->clientPort;
  auto lookup = [port] {
    return common::task::RunSync([](uint16_t p) -> common::task::Task<Result<ProcessOwner>> {
      co_return co_await LookupProcess("tcp", ip("127.0.0.1"), p);
    }(port));
  };
  auto first = lookup();
  ASSERT_TRUE(first) << first.error().Message();
  EXPECT_EQ(first->Path, selfPath());
  c.reset();
  auto kept = lookup();
  ASSERT_TRUE(kept) << "within the cache time the outcome is the one kept";
  EXPECT_EQ(kept->Path, selfPath());
  ClearLookupCache();
  auto fresh = lookup();
  ASSERT_FALSE(fresh);
  EXPECT_EQ(fresh.error(), ErrNotFound);
}

}  // namespace
}  // namespace core::component::process
