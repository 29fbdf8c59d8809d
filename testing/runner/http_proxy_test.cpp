// The HTTP inbound as users meet it: curl through the core's HTTP and mixed ports to nginx as
// the origin. Uploads of every size and framing arrive whole, requests whose body's end is in
// doubt are refused, and connections closed from the controller or by shutdown end at once.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "core/common/format/format.hpp"
#include "testing/core_runner.hpp"
#include "testing/nginx.hpp"
#include "testing/rest_client.hpp"
#include "testing/testing.hpp"

namespace {

using core::common::format::Sprintf;
using testing_support::CoreRunner;
using testing_support::FreePort;
using testing_support::Shell;
using namespace std::chrono_literals;

constexpr const char* kRunner = VORLA_RUNNER_PATH;

std::string randomBytes(size_t n) {
  std::mt19937_64 rng(n);
  std::string out(n, '\0');
  for (size_t i = 0; i + 8 <= n; i += 8) {
    const uint64_t v = rng();
    std::memcpy(out.data() + i, &v, 8);
  }
  return out;
}

class HttpProxyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(testing_support::RequireCurlAndDig());
    ASSERT_TRUE(origin_.Ready());
    mixed_ = FreePort();
    http_ = FreePort();
    controller_ = FreePort();
    core_ = std::make_unique<CoreRunner>(
        kRunner, dir_, testing_support::ProfileHead(mixed_, controller_) + Sprintf("port: %d\n", http_));
    ASSERT_TRUE(testing_support::CoreRunning(*core_, controller_));
    ASSERT_TRUE(testing_support::WaitForPort(http_));
  }

  // curl through the proxy: what -w prints.
  std::string curl(const std::string& proxy, const std::string& args) {
    return Shell(Sprintf("curl -s -m 60 -o /dev/null -w '%%{http_code}' -x %s %s 2>/dev/null", proxy, args));
  }

  testing_support::TempDir dir_;
  testing_support::Nginx origin_;
  uint16_t mixed_ = 0, http_ = 0, controller_ = 0;
  std::unique_ptr<CoreRunner> core_;
};

// Bodies over the parser's default bound, sent with Expect: 100-continue (curl asks for it on
// large uploads) and chunked, reach the origin byte for byte, and curl gets the origin's answer.
TEST_F(HttpProxyTest, UploadsArriveWholeWithTheOriginsAnswer) {
  const std::string big = randomBytes(50 << 20), small = randomBytes(3 << 20);
  dir_.Write("big", big);
  dir_.Write("small", small);
  struct Case {
    std::string name, args;
    const std::string* body;
  };
  const std::vector<Case> cases{
      {"put", "-T " + dir_.Join("big"), &big},
      {"post", "--data-binary @" + dir_.Join("big"), &big},
      {"chunked", "-H 'Transfer-Encoding: chunked' --data-binary @" + dir_.Join("small"), &small},
      {"continue", "-H 'Expect: 100-continue' -T " + dir_.Join("small"), &small},
  };
  for (uint16_t port : {http_, mixed_}) {
    for (const auto& c : cases) {
      const std::string name = Sprintf("%s-%d", c.name, port);
      const std::string path = c.name == "post" || c.name == "chunked" ? "/post/" + name : "/up/" + name;
      EXPECT_EQ(curl(Sprintf("http://127.0.0.1:%d", port), c.args + " " + origin_.Url(path)), "201") << name;
      const std::string stored = origin_.ReadFile("up/" + name);
      EXPECT_TRUE(stored == *c.body) << name << ": " << stored.size() << " of " << c.body->size() << " bytes stored\n"
                                     << origin_.Log();
      ::unlink((origin_.Root() + "/up/" + name).c_str());  // 50 MB each: the disk is shared
    }
  }
}

// Requests whose body's end the core and the origin could read differently are answered 400
// and the connection ends; the origin never gets the body.
TEST_F(HttpProxyTest, RequestsOfDoubtfulLengthAreRefused) {
  const std::string target = origin_.Url("/post/");
  struct Case {
    std::string name, headers, body;
  };
  const std::vector<Case> cases{
      {"upgrade", "Connection: Upgrade\r\nUpgrade: websocket\r\nTransfer-Encoding: xchunked\r\n",
       "5\r\nhello\r\n0\r\n\r\nGET /up/smuggled HTTP/1.1\r\n\r\n"},
      {"upgrade-length", "Connection: Upgrade\r\nUpgrade: websocket\r\nContent-Length: 5\r\n", "hello"},
      {"not-final", "Transfer-Encoding: chunked, identity\r\n", "5\r\nhello\r\n0\r\n\r\n"},
      {"both", "Transfer-Encoding: chunked\r\nContent-Length: 5\r\n", "5\r\nhello\r\n0\r\n\r\n"},
      {"lengths", "Content-Length: 5\r\nContent-Length: 6\r\n", "hello!"},
      {"length-list", "Content-Length: 5, 6\r\n", "hello!"},
      {"wrapping-size", "Transfer-Encoding: chunked\r\n", "ffffffffffffffff\r\nh\r\n0\r\n\r\n"},
      {"overflowing-size", "Transfer-Encoding: chunked\r\n", "1ffffffffffffffff\r\nh\r\n0\r\n\r\n"},
      {"long-chunk-line", "Transfer-Encoding: chunked\r\n", "5;" + std::string(5000, 'x') + "\r\nhello\r\n0\r\n\r\n"},
      {"no-crlf", "Transfer-Encoding: chunked\r\n", "5\r\nhelloXX0\r\n\r\n"},
  };
  for (const auto& c : cases) {
    const int fd = testing_support::ConnectLoopback(http_);
    ASSERT_GE(fd, 0);
    const std::string req = Sprintf("POST %s%s HTTP/1.1\r\nHost: 127.0.0.1:%d\r\n%s\r\n%s", target, c.name,
                                    origin_.Port(), c.headers, c.body);
    ASSERT_EQ(::write(fd, req.data(), req.size()), static_cast<ssize_t>(req.size()));
    const auto reply = testing_support::ReadToEnd(fd);
    ::close(fd);
    ASSERT_TRUE(reply) << c.name << ": the connection stayed open";
    EXPECT_EQ(reply->substr(0, 25), "HTTP/1.1 400 Bad Request\r") << c.name << ": " << *reply;
    EXPECT_EQ(origin_.ReadFile("up/" + c.name), "") << c.name;
  }
  EXPECT_EQ(origin_.ReadFile("up/smuggled"), "");
}

// A slow download closed from the controller (one connection or all) or by shutdown stops at
// once: what the core still held for the client is dropped (the client reads a reset), not
// delivered for seconds and then ended in order.
TEST_F(HttpProxyTest, ClosedDownloadsEndAtOnce) {
  origin_.WriteFile("big", randomBytes(20 << 20));
  for (const std::string how : {"one", "all", "shutdown"}) {
    const int fd = testing_support::SocksConnect(mixed_, origin_.Port(), 32 << 10);
    ASSERT_GE(fd, 0) << how;
    const std::string get = "GET /big HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    ASSERT_EQ(::write(fd, get.data(), get.size()), static_cast<ssize_t>(get.size()));
    // About 1 MB/s: 16 KiB every 16 ms.
    char buf[16 << 10];
    int64_t got = 0;
    auto readSlowly = [&]() -> ssize_t {
      std::this_thread::sleep_for(16ms);
      const ssize_t n = ::read(fd, buf, sizeof buf);
      if (n > 0) got += n;
      return n;
    };
    std::vector<std::string> ids;
    while (got < (1 << 20) || ids.empty()) {
      ASSERT_GT(readSlowly(), 0) << how << " after " << got << " bytes";
      if (got >= (1 << 20)) {
        ids = testing_support::ConnectionIds(controller_, {Sprintf("\"destinationPort\":\"%d\"", origin_.Port())});
      }
    }
    ASSERT_EQ(ids.size(), 1u) << how;
    const int64_t before = got;
    const auto start = std::chrono::steady_clock::now();
    if (how == "one") {
      EXPECT_EQ(testing_support::HttpCall(controller_, "DELETE", "/connections/" + ids[0]).status, 204u);
    } else if (how == "all") {
      EXPECT_EQ(testing_support::HttpCall(controller_, "DELETE", "/connections").status, 204u);
    } else {
      ASSERT_TRUE(core_->Signal(SIGTERM));
    }
    ssize_t last = 0;
    while ((last = readSlowly()) > 0) {
    }
    const int err = errno;
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    ::close(fd);
    // The reader holds at most its small receive buffer; the core used to drain megabytes
    // into it, at its pace, and then end in order.
    EXPECT_LT(got - before, 256 << 10) << how << ": " << got - before << " bytes in " << took.count() << " ms";
    EXPECT_TRUE(last < 0 && err == ECONNRESET) << how << ": the download ended in order, not at once";
    std::printf("%s: %lld bytes after the close, the download ended %lld ms later\n", how.c_str(),
                static_cast<long long>(got - before), static_cast<long long>(took.count()));
  }
  EXPECT_EQ(core_->Wait(5s), 0) << core_->Log();
}

}  // namespace
