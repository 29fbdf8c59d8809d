/*
 * Tests the address building on its own, then the whole life of the window with real processes.
 * The fallback test makes the window fail and checks what the browser callback receives; the page
 * test runs a core and a dashboard site, and reads the page's text from a file the window program
 * writes. Opening and closing are both queued, so the tests wait on DashboardIsOpen() before they
 * go on or let their locals go.
 */
#include "controller/window/dashboard.hpp"

#include <fstream>
#include <cstdlib>
#include <filesystem>

#include "common/state.hpp"
#include "embedded/dashboard.hpp"
#include "static/dashboard.hpp"
#include "testing/core_runner.hpp"
#include "testing/window_fixture.hpp"

namespace tray::controller::window {
namespace {

namespace fs = std::filesystem;
using fixture::WaitFor;

TEST(DashboardURL, ValuesArePercentEncodedAndTheSecretLeftOutForTheBrowser) {
  struct Case {
    DashboardAddress a;
    bool withSecret;
    std::string want;
  };
  // An empty secret still yields its key, while withSecret false drops the key altogether. In the
  // second case "::1" becomes %3A%3A1 and the space %20, and the "&" and "=" inside the secret
  // cannot split the query.
  const Case cases[] = {
      {{.hostname = "127.0.0.1", .port = "9090", .secret = ""},
       true,
       "http://127.0.0.1:8070/?hostname=127.0.0.1&port=9090&secret="},
      {{.hostname = "::1", .port = "9090", .secret = "a&b=c d/%#?"},
       true,
       "http://127.0.0.1:8070/?hostname=%3A%3A1&port=9090&secret=a%26b%3Dc%20d%2F%25%23%3F"},
      {{.hostname = "127.0.0.1", .port = "9090", .secret = "hidden"},
       false,
       "http://127.0.0.1:8070/?hostname=127.0.0.1&port=9090"},
  };
  for (const auto& c : cases) EXPECT_EQ(DashboardURL(c.a, c.withSecret), c.want);
}

class DashboardTest : public fixture::WindowTest {
 protected:
  // The close takes effect only when the process has ended. Waiting for that keeps the flag from
  // making the next test's OpenDashboard return false.
  void TearDown() override {
    CloseDashboard();
    WaitFor([] { return !DashboardIsOpen(); });
    fixture::WindowTest::TearDown();
  }
};

// Without the web view the desktop's browser gets the page without the secret; a disabled
// dashboard opens nothing.
TEST_F(DashboardTest, FallsBackToTheBrowserWithoutTheSecret) {
  struct Case {
    const char* name;
    std::string program;
    const char* helper;  // the engine's helper program
  };
  // The cases reach the browser by different handlers: a program that does not exist raises
  // FailedToStart, while a window program that starts but finds no helper exits with
  // kDashboardCannotStart.
  const Case cases[] = {
      {"no window program", "/nonexistent/vorla-dashboard", nullptr},
      {"no helper program", "", "/nonexistent/QtWebEngineProcess"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The child inherits the environment when it starts, which happens during the wait below, so
    // the variable stays set until the wait is over.
    if (c.helper) ::setenv("QTWEBENGINE_PROCESS_PATH", c.helper, 1);
    std::vector<std::string> browsed;
    DashboardOptions options{.openBrowser = [&](const std::string& url) { browsed.push_back(url); },
                             .program = c.program};
    const DashboardAddress a{.hostname = "127.0.0.1", .port = "9090", .secret = "top"};
    ASSERT_TRUE(OpenDashboard(a, options));
    // Both conditions matter: the callback holds a reference to browsed, so the process must be
    // done with it before this round of the loop ends.
    ASSERT_TRUE(WaitFor([&] { return !browsed.empty() && !DashboardIsOpen(); }));
    ::unsetenv("QTWEBENGINE_PROCESS_PATH");
    // Comparing the whole vector also fails if the browser was called twice.
    EXPECT_EQ(browsed, std::vector<std::string>{DashboardURL(a, false)});
  }

  common::DisabledDashboard = true;
  EXPECT_FALSE(Dashboard());
  common::DisabledDashboard = false;
}

// The window shows the built-in dashboard, which reaches the core's REST controller with the
// secret it was handed and lists the core's proxies; a second request while it is open opens
// nothing.
TEST_F(DashboardTest, ThePageListsTheCoresProxies) {
  testing_support::TempDir dir;
  const uint16_t port = testing_support::FreePort();
  // These characters would break the query if left unencoded: a raw "&" would cut the secret down
  // to "s".
  const std::string secret = "s&cret /x%";
  testing_support::CoreRunner core(VORLA_RUNNER_PATH, dir,
                                   "external-controller: 127.0.0.1:" + std::to_string(port) + "\nsecret: '" + secret +
                                       "'\n"
                                       "proxies:\n"
                                       "  - {name: alpha-proxy, type: socks5, server: 127.0.0.1, port: 9}\n"
                                       "  - {name: beta-proxy, type: http, server: 127.0.0.1, port: 9}\n"
                                       "proxy-groups:\n"
                                       "  - {name: pick, type: select, proxies: [alpha-proxy, beta-proxy]}\n"
                                       "rules: ['MATCH,pick']\n" +
                                       testing_support::CoreRunner::kNoGeoDownload);
  ASSERT_TRUE(core.WaitLog("[Runner] core running")) << core.Log();
  // Port 0 lets the system pick a free port, which is read back from Addr() for the page's
  // address.
  auto site = static_::StartDashboardAt(embedded::dashboard(), "127.0.0.1:0", [] {});
  ASSERT_NE(site, nullptr);

  // The window program writes the page's text here; the page opens on its proxies view.
  const std::string textFile = dir.Join("page.txt");
  ::setenv("VORLA_DASHBOARD_TEXT_FILE", textFile.c_str(), 1);
  std::vector<std::string> browsed;
  DashboardOptions options{
      .openBrowser = [&](const std::string& url) { browsed.push_back(url); },
      .program = (std::filesystem::path(VORLA_PROGRAM_PATH).parent_path() / "vorla-dashboard").string()};
  const DashboardAddress a{.dashboardPort = std::to_string(site->Addr()->port),
                           .hostname = "127.0.0.1",
                           .port = std::to_string(port),
                           .secret = secret,
                           .view = "proxies"};
  ASSERT_TRUE(OpenDashboard(a, options));
  // Refused at once, even though the first start is still only queued, because the flag is claimed
  // inside OpenDashboard itself.
  EXPECT_FALSE(OpenDashboard(a, options));

  std::string text;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  // Early dumps may lack the proxies, so the file is read again until both names appear, the
  // window ends or 60 seconds pass.
  while (std::chrono::steady_clock::now() < deadline && DashboardIsOpen() &&
         (text.find("alpha-proxy") == std::string::npos || text.find("beta-proxy") == std::string::npos)) {
    WaitFor([&] { return fs::exists(textFile); });
    // The queued start and the process's signals are delivered by this thread's event loop, so it
    // has to be kept running while the test polls.
    QCoreApplication::processEvents(QEventLoop::AllEvents, 200);
    std::ifstream in(textFile);
    text.assign(std::istreambuf_iterator<char>(in), {});
  }
  EXPECT_NE(text.find("alpha-proxy"), std::string::npos) << text;
  EXPECT_NE(text.find("beta-proxy"), std::string::npos) << text;
  // An empty list shows that the window itself displayed the page, with no fallback on the way.
  EXPECT_TRUE(browsed.empty());
  ::unsetenv("VORLA_DASHBOARD_TEXT_FILE");
  // The window goes first, so the site is still serving for as long as the page is open.
  CloseDashboard();
  EXPECT_TRUE(WaitFor([] { return !DashboardIsOpen(); }));
  site->Close();
}

}  // namespace
}  // namespace tray::controller::window
