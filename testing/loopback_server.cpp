#include "testing/loopback_server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace testing_support {

LoopbackServer::LoopbackServer(Handler h) : handler_(std::move(h)) {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  (void)::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
  (void)::listen(fd_, 64);
  socklen_t n = sizeof a;
  (void)::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &n);
  // The bind asked for port 0, so the system's choice is known only after getsockname.
  port_ = ntohs(a.sin_port);
  accept_ = std::thread([this] {
    for (;;) {
      sockaddr_in p{};
      socklen_t len = sizeof p;
      int c = ::accept4(fd_, reinterpret_cast<sockaddr*>(&p), &len, SOCK_CLOEXEC);
      if (c < 0) return;
      char ip[INET_ADDRSTRLEN] = {};
      ::inet_ntop(AF_INET, &p.sin_addr, ip, sizeof ip);
      std::lock_guard l(mu_);
      workers_.emplace_back([this, c, peer = std::string(ip)] {
        handler_(c, peer);
        ::close(c);
      });
    }
  });
}

LoopbackServer::~LoopbackServer() {
  ::shutdown(fd_, SHUT_RDWR);
  ::close(fd_);
  // Joined before the workers, so no new thread can be added while they are being joined.
  accept_.join();
  std::lock_guard l(mu_);
  for (auto& w : workers_) w.join();
}

void WriteAll(int fd, std::string_view s) {
  while (!s.empty()) {
    auto n = ::send(fd, s.data(), s.size(), MSG_NOSIGNAL);
    if (n <= 0) return;
    s.remove_prefix(static_cast<size_t>(n));
  }
}

std::string ReadRequestHead(int fd) {
  std::string head;
  char buf[1024];
  while (head.find("\r\n\r\n") == std::string::npos) {
    auto n = ::recv(fd, buf, sizeof buf, 0);
    // A connection that ends before the blank line gives an empty string, not a partial head.
    if (n <= 0) return {};
    head.append(buf, static_cast<size_t>(n));
  }
  // May also hold body bytes that arrived with the head.
  return head;
}

bool CanConnect(const std::string& ip, uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  ::inet_pton(AF_INET, ip.c_str(), &a.sin_addr);
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

}  // namespace testing_support
