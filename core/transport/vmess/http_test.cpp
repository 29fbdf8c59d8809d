/*
 * Checks the request head as text, built without a connection, and then the wrapper over a
 * loopback TCP connection whose server answers with a head and further bytes. The random picks are
 * tested by repeating the build until each choice should have come up.
 */
#include "core/transport/vmess/http.hpp"

#include <set>

#include <gtest/gtest.h>

#include "core/common/net/tcp.hpp"
#include "testing/loopback_server.hpp"

namespace core::transport::vmess {
namespace {

using common::net::AddrPort;
using common::net::IPv4;
using common::task::Context;
using common::task::RunSync;
using common::task::Task;

// The method is set to POST and the header names are in lower case, yet the head must say GET and
// carry canonical names; the "host" entry wins over Host.
TEST(StreamHTTPConn, CamouflageHead) {
  HTTPConfig cfg{.Method = "POST",
                 .Host = "origin.test",
                 .Path = {"/a", "/b"},
                 .Headers = {{"host", {"h1.test", "h2.test"}}, {"x-b", {"2"}}, {"accept", {"*/*"}}}};
  std::set<std::string> paths, hosts;
  for (int i = 0; i < 64; ++i) {
    auto head = detail::BuildCamouflageHead(cfg, 5);
    ASSERT_TRUE(head) << head.error().Message();
    // "GET <path> HTTP/1.1", Host, User-Agent, Content-Length, then the rest sorted.
    auto path = head->substr(4, 2);
    // 8 is the length of the line end and "Host: " together, so hostAt is where the value starts.
    auto hostAt = head->find("\r\nHost: ") + 8;
    auto host = head->substr(hostAt, head->find("\r\n", hostAt) - hostAt);
    paths.insert(path);
    hosts.insert(host);
    EXPECT_EQ(*head, "GET " + path + " HTTP/1.1\r\nHost: " + host +
                         "\r\nUser-Agent: Go-http-client/1.1\r\nContent-Length: 5\r\nAccept: */*\r\nX-B: 2\r\n\r\n");
  }
  EXPECT_EQ(paths, (std::set<std::string>{"/a", "/b"}));
  EXPECT_EQ(hosts, (std::set<std::string>{"h1.test", "h2.test"}));

  // A configured agent takes the agent's place; no path list gives "/"; no Host entry the host.
  cfg = {.Host = "origin.test", .Headers = {{"user-agent", {"agent/1"}}}};
  // With a body of 0 bytes there is no Content-Length line.
  auto head = detail::BuildCamouflageHead(cfg, 0);
  ASSERT_TRUE(head);
  EXPECT_EQ(*head, "GET / HTTP/1.1\r\nHost: origin.test\r\nUser-Agent: agent/1\r\n\r\n");

  cfg.Headers = {{"x-evil", {"a\r\nInjected: yes"}}};
  EXPECT_FALSE(detail::BuildCamouflageHead(cfg, 0)) << "a value with a line end is refused";
}

// The answer's head is skipped whatever its status; the bytes after it are the stream.
TEST(StreamHTTPConn, SkipsTheAnswerHead) {
  std::string seenBody;
  std::mutex mu;
  testing_support::LoopbackServer srv([&](int fd, const std::string&) {
    std::string got;
    char b[512];
    // The head and the body may arrive in several reads, so it collects until both are there.
    while (got.find("\r\n\r\nping") == std::string::npos) {
      ssize_t n = ::read(fd, b, sizeof b);
      if (n <= 0) break;
      got.append(b, size_t(n));
    }
    {
      std::lock_guard l(mu);
      // Keeps the request line, 15 characters in "GET /p HTTP/1.1", and all that follows the blank
      // line.
      seenBody = got.substr(0, 15) + "|" + got.substr(got.find("\r\n\r\n") + 4);
    }
    // Neither the 404 nor the length of 0 may stop the bytes after the head from reaching the
    // reader.
    testing_support::WriteAll(fd, "HTTP/1.1 404 Not Found\r\nServer: x\r\nContent-Length: 0\r\n\r\nDATA after head");
  });
  auto got = RunSync([](uint16_t port) -> Task<Result<std::string>> {
    auto tcp = co_await common::net::DialTcp(Context::Background(), AddrPort{IPv4::loopback(), port});
    if (!tcp) co_return Fail(tcp.error());
    auto c = StreamHTTPConn(*tcp, {.Host = "origin.test", .Path = {"/p"}});
    const std::string ping = "ping";
    auto w = co_await c->Write({reinterpret_cast<const uint8_t*>(ping.data()), ping.size()});
    if (!w) co_return Fail(w.error());
    std::string out;
    uint8_t buf[64];
    // "DATA after head" has 15 bytes, and a read may return fewer.
    while (out.size() < 15) {
      auto n = co_await c->Read(buf);
      if (!n) co_return Fail(n.error());
      out.append(reinterpret_cast<char*>(buf), *n);
    }
    co_return out;
  }(srv.Port()));
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(*got, "DATA after head");
  std::lock_guard l(mu);
  // The handler stores seenBody before it answers, so it is set once the answer has been read.
  EXPECT_EQ(seenBody, "GET /p HTTP/1.1|ping");
}

}  // namespace
}  // namespace core::transport::vmess
