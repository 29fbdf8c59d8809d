/*
 * Tests Get against a small server on the loopback interface that plays back canned replies from
 * its own thread. The server takes one connection for each reply and records what it read, so a
 * test can check both the result of Get and the request that was sent. It also stands in for an
 * HTTP proxy, since a proxied request arrives on an ordinary connection.
 */
#include "profile/http_client.hpp"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace tray::profile {
namespace {

// Answers each connection with the next canned reply and keeps the requests it read.
class ScriptedServer {
 public:
  // Port 0 lets the kernel choose a free port, which getsockname then reads back for Base(). The
  // socket listens before the thread starts, so a client can connect as soon as the constructor
  // returns.
  explicit ScriptedServer(std::vector<std::string> replies) : replies_(std::move(replies)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 8);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] {
      for (const auto& reply : replies_) {
        const int c = ::accept(fd_, nullptr, nullptr);
        if (c < 0) return;
        std::string req;
        char buf[4096];
        // A GET has no body, so the blank line ends the request; the loop is needed because one
        // read may return just part of it.
        while (req.find("\r\n\r\n") == std::string::npos) {
          const ssize_t n = ::read(c, buf, sizeof buf);
          if (n <= 0) break;
          req.append(buf, static_cast<size_t>(n));
        }
        {
          // Recorded before the reply goes out, so the request is already in the list when Get
          // returns to the test.
          std::lock_guard lock(mu_);
          requests_.push_back(req);
        }
        [[maybe_unused]] ssize_t w = ::send(c, reply.data(), reply.size(), MSG_NOSIGNAL);
        ::close(c);
      }
    });
  }
  // The shutdown wakes a thread still waiting in accept, which then fails and ends the loop;
  // without it, join would hang when fewer connections came than replies. The descriptor is closed
  // after the join, as the thread uses it until then.
  ~ScriptedServer() {
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
  }
  std::string Base() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::vector<std::string> Requests() {
    std::lock_guard lock(mu_);
    return requests_;
  }

 private:
  std::vector<std::string> replies_;
  int fd_ = -1;
  uint16_t port_ = 0;
  std::thread thread_;
  std::mutex mu_;
  std::vector<std::string> requests_;
};

// Each entry in headers must bring its own CR LF, because Content-Length follows directly.
std::string reply(std::string_view status, std::string_view headers, std::string_view body) {
  return "HTTP/1.1 " + std::string(status) + "\r\n" + std::string(headers) +
         "Content-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + std::string(body);
}

TEST(HttpClient, ThroughAProxyWithTheAgentAndTheLastRepliesHeaders) {
  // The host sub.test is never resolved: the proxy receives the absolute URL and answers for it,
  // once for the redirect and once for its target.
  ScriptedServer proxy({reply("302 Found", "Location: http://sub.test/final\r\nX-First: 1\r\n", ""),
                        reply("200 OK", "subscription-userinfo: upload=1; total=9\r\n", "body")});
  auto r = Get({.Url = "http://sub.test/s?token=t", .UserAgent = "Vorla", .Proxy = proxy.Base()});
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->Status, 200);
  EXPECT_EQ(r->Body, "body");
  EXPECT_EQ(r->Header("Subscription-Userinfo"), "upload=1; total=9");
  EXPECT_FALSE(r->Header("X-First"));  // a header of the redirect, not of the reply
  auto reqs = proxy.Requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_TRUE(reqs[0].starts_with("GET http://sub.test/s?token=t HTTP/1.1\r\n")) << reqs[0];
  EXPECT_NE(reqs[0].find("User-Agent: Vorla\r\n"), std::string::npos);
}

TEST(HttpClient, OnlyHttpAndHttpsAlsoAcrossRedirects) {
  ScriptedServer server({reply("302 Found", "Location: file:///etc/passwd\r\n", "")});
  auto r = Get({.Url = server.Base() + "/s", .UserAgent = "vorla"});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message().find("passwd"), std::string::npos);  // no URL in the error
  EXPECT_FALSE(Get({.Url = "ftp://127.0.0.1/x", .UserAgent = "vorla"}));
  EXPECT_FALSE(Get({.Url = "file:///etc/passwd", .UserAgent = "vorla"}));
}

TEST(HttpClient, LimitsBodyAndTime) {
  ScriptedServer big({reply("200 OK", "", std::string(4096, 'x'))});
  auto r = Get({.Url = big.Base() + "/", .UserAgent = "vorla", .MaxBody = 1024});
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().Message().find("larger than"), std::string::npos);
  // Nothing listens: a clear error, quickly.
  EXPECT_FALSE(Get({.Url = "http://127.0.0.1:1/", .UserAgent = "vorla", .Timeout = std::chrono::seconds(5)}));
}

}  // namespace
}  // namespace tray::profile
