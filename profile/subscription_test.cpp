/*
 * Tests the parsing of usage headers, the refusal of unusable addresses, and downloads that must
 * replace a profile completely or not at all. The download tests work in pairs: a parent sets up a
 * local server and a profile directory, then runs a DISABLED_ test in a copy of this program,
 * passing the address in an environment variable. One parent checks the child's result and log
 * output; the other kills its child in the middle of a download and looks at the file left behind.
 */
#include "profile/subscription.hpp"

#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "constant/path.hpp"
#include "core/common/utils/file.hpp"
#include "profile/write.hpp"
#include "testing/copied_program.hpp"
#include "testing/http_server.hpp"

namespace tray::profile {
namespace {

using namespace std::chrono_literals;

// Has what FetchSubscription asks for: the text "proxy-groups" and a YAML mapping at the top.
const std::string kGood = "proxies: []\nproxy-groups: []\nrules: [MATCH,DIRECT]\n";
const std::string kOld = "# Vorla.Tiko : http://old.example/x\n\nproxy-groups: []\n";

TEST(Subscription, UserInfoHeader) {
  auto i = ParseSubscriptionUserInfo("upload=100; download=200; total=1000; expire=0");
  EXPECT_EQ(i.Used, 300);
  EXPECT_EQ(i.Unused, 700);
  EXPECT_EQ(i.UsedInfo, "300.00 B");
  EXPECT_EQ(i.UnusedInfo, "700.00 B");
  EXPECT_EQ(i.ExpireInfo, "None");
  // Total below what was used: nothing left to show.
  i = ParseSubscriptionUserInfo("upload=600;download=600;total=1000");
  // The difference is -200 here, which is shown as "0".
  EXPECT_EQ(i.UnusedInfo, "0");
  // Unknown parts, parts without "=", numbers that are none.
  i = ParseSubscriptionUserInfo("foo=1; upload; download=abc; total=2048; expire=1709600000");
  // "abc" is no number and counts as 0, while the valid parts after it are still read.
  EXPECT_EQ(i.Download, 0);
  EXPECT_EQ(i.Total, 2048);
  EXPECT_EQ(i.ExpireUnix, 1709600000);
  EXPECT_EQ(i.ExpireInfo.size(), 10u);  // a local date, year-month-day
}

// Relies on no core listener being open in the test process. httpClientProxy then fails while
// building the proxy address, before it sends a request.
TEST(Subscription, NoCoreProxyIsAClearError) {
  auto a = CoreProxyAddress();
  ASSERT_FALSE(a);
  EXPECT_EQ(a.error().Message(), "the core has no HTTP or mixed port open");
  EXPECT_FALSE(httpClientProxy("http://127.0.0.1:1/x"));
  EXPECT_FALSE(FetchSubscription("ftp://127.0.0.1/x"));
  EXPECT_FALSE(FetchSubscription("file:///etc/passwd"));
}

// In a copy of the test program, against the server whose address the parent passes.
TEST(Subscription, DISABLED_ChildUpdates) {
  VORLA_COPIED_ONLY();
  const std::string base = std::getenv("SUB_BASE");
  const std::string file = constant::ProfileDir() + "/sub.yaml";
  ASSERT_TRUE(UpdateConfig("sub", base + "/good?token=secret"));
  EXPECT_EQ(core::common::utils::ReadFile(file).value_or(""), HeaderLine(base + "/good?token=secret") + kGood);
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  // The profile holds the URL with its token, so the owner alone may read it.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // Each refused download has to leave exactly these bytes, not just a readable profile.
  const std::string before = core::common::utils::ReadFile(file).value_or("");
  for (const char* bad : {"/500", "/nogroups", "/missing", "/notyaml"}) {
    EXPECT_FALSE(UpdateConfig("sub", base + bad)) << bad;
    EXPECT_EQ(core::common::utils::ReadFile(file).value_or(""), before) << bad;
  }
  // The name would lead out of the profile directory, so it must fail although the URL serves a
  // good body.
  EXPECT_FALSE(UpdateConfig("../escape", base + "/good"));
  EXPECT_FALSE(std::filesystem::exists(constant::ProfileDir() + "/../escape.yaml"));
}

TEST(Subscription, DownloadsIntoProfilesWithTheHeaderLine) {
  testing_support::HttpServer server;
  server.Route("/good?token=secret", 200, kGood);
  // The body is good, so the status alone can cause the refusal.
  server.Route("/500", 500, kGood);
  server.Route("/nogroups", 200, "proxies: []\n");
  // Contains "proxy-groups" and thus passes the text search; the YAML parser has to reject it.
  // "/missing" in the child has no route here.
  server.Route("/notyaml", 200, "proxy-groups: [unclosed\n");
  testing_support::CopiedProgram prog;
  std::filesystem::create_directories(prog.Join(".core/.profile"));
  auto r = prog.Run("Subscription.DISABLED_ChildUpdates", {"SUB_BASE=" + server.Url("")});
  EXPECT_EQ(r.status, 0) << r.output;
  // Neither the token nor the body reaches a log line.
  std::istringstream lines(r.output);
  for (std::string line; std::getline(lines, line);) {
    // Looks at log lines alone, as the test framework's own output may quote the URL or the body.
    if (line.find("msg=") == std::string::npos) continue;
    EXPECT_EQ(line.find("token=secret"), std::string::npos) << line;
    EXPECT_EQ(line.find("MATCH,DIRECT"), std::string::npos) << line;
  }
}

// A server that sends a reply's head and the start of its body, then nothing more.
class StallingServer {
 public:
  // Binds to port 0, so the kernel picks a free port, and getsockname reads it back for the
  // child's URL.
  StallingServer() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 4);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] {
      const int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      char buf[4096];
      [[maybe_unused]] ssize_t n = ::read(c, buf, sizeof buf);
      // Promises 100000 bytes and sends a few, so the client keeps waiting for the rest while the
      // connection stays open.
      const std::string head = "HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\nproxy-groups: [";
      n = ::send(c, head.data(), head.size(), MSG_NOSIGNAL);
      // Set after the send, so that the parent kills the child once part of the body is on its
      // way.
      sent_ = true;
      while (!stop_) std::this_thread::sleep_for(10ms);
      ::close(c);
    });
  }
  ~StallingServer() {
    // Ends the sleep loop of a connected client; the shutdown below wakes an accept still waiting
    // when no client came. Without both, the join could hang.
    stop_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
  }
  uint16_t Port() const { return port_; }
  bool Sent() const { return sent_; }

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> sent_{false}, stop_{false};
  std::thread thread_;
};

TEST(Subscription, DISABLED_ChildStalledUpdate) {
  VORLA_COPIED_ONLY();
  // The result does not matter, since the parent kills this process during the call.
  UpdateConfig("sub", std::getenv("SUB_URL"));
}

TEST(Subscription, KilledMidUpdateLeavesTheProfileWhole) {
  StallingServer server;
  testing_support::CopiedProgram prog;
  std::filesystem::create_directories(prog.Join(".core/.profile"));
  ASSERT_TRUE(WriteProfile(prog.Join(".core/.profile/sub.yaml"), kOld));
  const pid_t pid = prog.Start("Subscription.DISABLED_ChildStalledUpdate",
                               {"SUB_URL=http://127.0.0.1:" + std::to_string(server.Port()) + "/s"});
  // Waits up to 10 seconds (1000 x 10 ms) for the child to start and connect.
  for (int i = 0; i < 1000 && !server.Sent(); ++i) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(server.Sent());
  ::kill(pid, SIGKILL);
  prog.Wait();
  // Nothing of the partial body may show: the profile still has its old bytes.
  EXPECT_EQ(core::common::utils::ReadFile(prog.Join(".core/.profile/sub.yaml")).value_or(""), kOld);
}

}  // namespace
}  // namespace tray::profile
