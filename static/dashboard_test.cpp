/*
 * Runs the dashboard server on loopback ports and checks its answers through real HTTP calls. The
 * fixture serves kSite with room for two connections, its accept loop running in a task while the
 * test sends requests. The StartDashboard tests go through StartDashboardAt instead, and look at
 * the disable callback and, for failed starts, at the captured log.
 */
#include "static/dashboard.hpp"

#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "core/common/net/tcp.hpp"
#include "embedded/dashboard.hpp"
#include "testing/core_runner.hpp"
#include "testing/log_capture.hpp"
#include "testing/rest_client.hpp"

namespace tray::static_ {
namespace {

using testing_support::HttpCall;

// Sorted by path, as FindFile and IsDirectory need. "assets" has no index.html and so is answered
// with a listing, while the root has one; the space in "a b.txt" puts percent-decoding to use.
const embedded::File kSite[] = {
    {"assets/app.js", "console.log(1)"},
    {"assets/style.css", "body{}"},
    {"docs/a b.txt", "spaced"},
    {"icon.svg", "<svg/>"},
    {"index.html", "<!doctype html><title>x</title>"},
};

class AssetServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server_ = std::make_shared<AssetServer>(kSite, 2);
    // Port 0 lets the system pick a free port, which Addr then reports.
    ASSERT_TRUE(server_->Listen("127.0.0.1:0"));
    port_ = server_->Addr()->port;
    // The server is passed as a parameter, not captured: the coroutine keeps its own copy of a
    // parameter, while captures would go with the temporary lambda at the end of this statement.
    core::common::task::Spawn([](std::shared_ptr<AssetServer> s) -> Task<void> { (void)co_await s->Serve(); }(server_));
  }
  void TearDown() override { server_->Close(); }

  std::shared_ptr<AssetServer> server_;
  uint16_t port_ = 0;
};

TEST_F(AssetServerTest, ServesFilesByPathWithContentTypesByExtension) {
  struct Case {
    std::string target;
    unsigned status;
    std::string type;
    std::string body;
  };
  // The query after "?" plays no part in the lookup, and the empty segments of "//assets//app.js"
  // are skipped.
  const Case cases[] = {
      {"/", 200, "text/html; charset=utf-8", "<!doctype html><title>x</title>"},
      {"/assets/app.js?v=1", 200, "text/javascript; charset=utf-8", "console.log(1)"},
      {"/assets/style.css", 200, "text/css; charset=utf-8", "body{}"},
      {"/icon.svg", 200, "image/svg+xml", "<svg/>"},
      {"/docs/a%20b.txt", 200, "text/plain; charset=utf-8", "spaced"},
      {"//assets//app.js", 200, "text/javascript; charset=utf-8", "console.log(1)"},
  };
  for (const auto& c : cases) {
    auto r = HttpCall(port_, "GET", c.target);
    EXPECT_EQ(r.status, c.status) << c.target;
    EXPECT_EQ(r.Header("content-type"), c.type) << c.target;
    EXPECT_EQ(r.body, c.body) << c.target;
  }
}

TEST_F(AssetServerTest, ListsDirectoriesAndRedirectsAsAFileServerDoes) {
  auto listing = HttpCall(port_, "GET", "/assets/");
  EXPECT_EQ(listing.status, 200u);
  EXPECT_EQ(listing.body, "<pre>\n<a href=\"app.js\">app.js</a>\n<a href=\"style.css\">style.css</a>\n</pre>\n");
  auto slash = HttpCall(port_, "GET", "/assets");
  EXPECT_EQ(slash.status, 301u);
  // The location is relative and keeps just the last segment, so "/assets" leads to "assets/".
  EXPECT_EQ(slash.Header("location"), "assets/");
  auto index = HttpCall(port_, "GET", "/index.html");
  EXPECT_EQ(index.status, 301u);
  EXPECT_EQ(index.Header("location"), "./");
}

TEST_F(AssetServerTest, NothingOutsideTheTreeAndOnlyReadingMethods) {
  // "/assets/app.js/" asks for a directory by its closing slash, and "%2f" decodes to a separator
  // inside one segment, so neither reaches the file "assets/app.js".
  for (std::string t : {"/missing.js", "/assets/app.js/", "/%2e%2e/index.html", "/assets%2fapp.js", "/../index.html",
                        "/assets/..%2f..%2fetc%2fpasswd", "/%00"}) {
    EXPECT_EQ(HttpCall(port_, "GET", t).status, 404u) << t;
  }
  auto post = HttpCall(port_, "POST", "/", {}, "x");
  EXPECT_EQ(post.status, 405u);
  EXPECT_EQ(post.Header("allow"), "GET, HEAD");
  auto head = HttpCall(port_, "HEAD", "/assets/app.js");
  EXPECT_EQ(head.status, 200u);
  // The length a GET would send, the 14 bytes of "console.log(1)", though no body follows.
  EXPECT_EQ(head.Header("content-length"), "14");
  EXPECT_EQ(head.body, "");
}

TEST_F(AssetServerTest, ConnectionsPastTheBoundAreTurnedAwayNotQueued) {
  // Two idle clients take both places; the third is answered 503 at once.
  const int a = testing_support::ConnectLoopback(port_);
  const int b = testing_support::ConnectLoopback(port_);
  ASSERT_GE(a, 0);
  ASSERT_GE(b, 0);
  // The server counts a connection once its session runs.
  const auto wait = [](auto done) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!done() && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  };
  // A session takes its place before it reads a request, so clients that send nothing count.
  wait([this] { return server_->Active() == 2; });
  // The wait also returns at its deadline, so the count is checked before the bound is relied on.
  ASSERT_EQ(server_->Active(), 2);
  EXPECT_EQ(HttpCall(port_, "GET", "/").status, 503u);
  ::close(a);
  ::close(b);
  // Once they leave, requests are served again.
  wait([this] { return server_->Active() == 0; });
  const unsigned status = HttpCall(port_, "GET", "/").status;
  EXPECT_EQ(status, 200u);
}

TEST(StartDashboard, ATakenPortDisablesTheDashboardAtOnceWithALogLine) {
  // Keeps the port in use for the whole test, so the second listen at the same address fails.
  auto taken = core::common::net::Listen("tcp", "127.0.0.1:0");
  ASSERT_TRUE(taken);
  const std::string address = (*taken)->LocalAddr().String();
  testing_support::LogCapture log;
  std::atomic<bool> disabled{false};
  auto s = StartDashboardAt(kSite, address, [&disabled] { disabled = true; });
  EXPECT_EQ(s, nullptr);
  EXPECT_TRUE(disabled.load());
  bool logged = false;
  for (int i = 0; i < 100 && !logged; ++i) {
    for (const auto& e : log.Take()) {
      if (e.Payload.starts_with("[static] dashboard server error: ") && e.Payload.find(address) != std::string::npos)
        logged = true;
    }
    if (!logged) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(logged);
}

TEST(StartDashboard, WithoutEmbeddedFilesNothingIsServedAndTheDashboardIsDisabled) {
  testing_support::LogCapture log;
  bool disabled = false;
  // An empty tree is refused before Listen, so the address is not used.
  auto s = StartDashboardAt({}, "127.0.0.1:0", [&disabled] { disabled = true; });
  EXPECT_EQ(s, nullptr);
  EXPECT_TRUE(disabled);
  bool logged = false;
  for (int i = 0; i < 100 && !logged; ++i) {
    logged = log.Contains("[static] cannot open the embedded dashboard directory");
    if (!logged) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(logged);
}

TEST(StartDashboard, TheBuiltDashboardIsServedFromItsRoot) {
  bool disabled = false;
  auto s = StartDashboardAt(embedded::dashboard(), "127.0.0.1:0", [&disabled] { disabled = true; });
  ASSERT_NE(s, nullptr);
  auto r = HttpCall(s->Addr()->port, "GET", "/");
  EXPECT_EQ(r.status, 200u);
  EXPECT_EQ(r.Header("content-type"), "text/html; charset=utf-8");
  EXPECT_NE(r.body.find("<div id=\"app\">"), std::string::npos);
  s->Close();
  // The server's task does not call disable when Serve ends with ErrClosed, the mark of a close on
  // purpose.
  EXPECT_FALSE(disabled);
}

}  // namespace
}  // namespace tray::static_
