// The inbounds' time limits as users meet them in the running core: a client that sends one
// byte to the HTTP port, the mixed port or the REST controller and nothing more is let go within
// the handshake limit, and a kept-alive connection that sends no further request within its
// idle limit. All cases run at once, so the test takes about the longest limit.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/common/format/format.hpp"
#include "core/hub/route/server.hpp"
#include "core/listener/base.hpp"
#include "testing/core_runner.hpp"
#include "testing/http_server.hpp"
#include "testing/testing.hpp"

namespace {

using core::common::format::Sprintf;
using testing_support::CoreRunner;
using testing_support::FreePort;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Room for a loaded machine on top of each limit.
constexpr auto kSlack = 10s;

// Connects to 127.0.0.1:port, sends text, reads (and drops) whatever comes back, and gives the
// time from the last byte sent until the core closed the connection; nothing when it was
// still open at giveUp.
std::optional<std::chrono::milliseconds> closedAfter(uint16_t port, const std::string& text,
                                                     std::chrono::milliseconds giveUp) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return std::nullopt;
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 ||
      ::send(fd, text.data(), text.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(text.size())) {
    ::close(fd);
    return std::nullopt;
  }
  const auto sent = Clock::now();
  std::optional<std::chrono::milliseconds> out;
  char buf[4096];
  while (Clock::now() - sent < giveUp) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 200) <= 0) continue;
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) {
      out = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - sent);
      break;
    }
  }
  ::close(fd);
  return out;
}

TEST(LimitsAcceptance, OneByteAndIdleKeepAliveClientsAreLetGo) {
  testing_support::HttpServer origin;
  origin.Route("/r", 200, "body");
  testing_support::TempDir dir;
  const uint16_t mixed = FreePort(), http = FreePort(), controller = FreePort();
  CoreRunner core(
      VORLA_RUNNER_PATH, dir,
      testing_support::ProfileHead(mixed, controller) + Sprintf("port: %d\nrules:\n  - MATCH,DIRECT\n", http));
  ASSERT_TRUE(testing_support::CoreRunning(core, controller));
  ASSERT_TRUE(testing_support::WaitForPort(http));
  ASSERT_TRUE(testing_support::WaitForPort(mixed));

  const auto handshake = std::chrono::duration_cast<std::chrono::milliseconds>(core::listener::handshakeTimeout);
  const auto keepAlive = std::chrono::duration_cast<std::chrono::milliseconds>(core::listener::keepAliveIdleTimeout);
  // The runner keeps the controller's own limits (tests in-process shorten them).
  const auto head = core::hub::route::headLimit.load(), idle = core::hub::route::idleLimit.load();
  const std::string proxied =
      "GET " + origin.Url("/r") + " HTTP/1.1\r\nHost: 127.0.0.1\r\nProxy-Connection: keep-alive\r\n\r\n";
  const std::string version = "GET /version HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  struct Case {
    const char* what;
    uint16_t port;
    std::string text;
    std::chrono::milliseconds limit;
    std::optional<std::chrono::milliseconds> closed;
  };
  std::vector<Case> cases = {
      {"one byte to the HTTP port", http, "G", handshake, {}},
      {"one byte to the mixed port", mixed, "G", handshake, {}},
      {"one byte to the controller", controller, "G", head, {}},
      {"an idle kept-alive HTTP proxy connection", http, proxied, keepAlive, {}},
      {"an idle kept-alive controller connection", controller, version, idle, {}},
  };
  std::vector<std::thread> running;
  for (auto& c : cases) {
    running.emplace_back([&c] { c.closed = closedAfter(c.port, c.text, c.limit + kSlack); });
  }
  for (auto& t : running) t.join();
  for (const auto& c : cases) {
    ASSERT_TRUE(c.closed.has_value()) << c.what << ": still open " << (c.limit + kSlack).count() << " ms later";
    EXPECT_LE(*c.closed, c.limit + kSlack) << c.what;
    RecordProperty(c.what, std::to_string(c.closed->count()) + " ms (limit " + std::to_string(c.limit.count()) + ")");
  }
  EXPECT_EQ(origin.Hits("/r"), 1) << "the kept-alive connection's request was served";
}

}  // namespace
