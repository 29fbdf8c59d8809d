// End-to-end: the core started from one profile by the runner, driven with curl and dig
// against real peers on loopback.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include "core/common/format/format.hpp"
#include "testing/core_runner.hpp"
#include "testing/dnsmasq.hpp"
#include "testing/echo_server.hpp"
#include "testing/http_server.hpp"
#include "testing/proxy_servers.hpp"
#include "testing/testing.hpp"

namespace {

using core::common::format::Sprintf;
using testing_support::CoreRunner;
using testing_support::Shell;
using namespace std::chrono_literals;

// The path is a macro the build has to define as a string literal; without it nothing here
// compiles.
constexpr const char* kRunner = VORLA_RUNNER_PATH;

// curl through the mixed port as an HTTP proxy: the body and, on the last line, the status
// ("000" when nothing answered).
std::string curlVia(uint16_t proxyPort, const std::string& url, const std::string& how = "-x http://") {
  return Shell(Sprintf("curl -s -m 5 %s127.0.0.1:%d -w '\\n%%{http_code}' '%s' 2>/dev/null", how, proxyPort, url));
}

// One TCP connection through the mixed port's HTTP CONNECT to 127.0.0.1:port; -1 on failure.
int connectThrough(uint16_t proxyPort, uint16_t port) {
  // On success the caller owns the descriptor and has to close it; on failure nothing stays open.
  const int fd = testing_support::ConnectLoopback(proxyPort);
  if (fd < 0) return -1;
  const std::string req = Sprintf("CONNECT 127.0.0.1:%d HTTP/1.1\r\nHost: 127.0.0.1:%d\r\n\r\n", port, port);
  (void)!::write(fd, req.data(), req.size());
  // The reply is read one byte at a time up to the blank line, so that no tunnelled byte behind it
  // is swallowed. The loop also ends when the peer closes or the read fails, leaving head short or
  // empty.
  std::string head;
  char c;
  while (head.find("\r\n\r\n") == std::string::npos && ::read(fd, &c, 1) == 1) head.push_back(c);
  // The spaces tie the match to a status field, as in "HTTP/1.1 200 OK"; an empty head fails here
  // too.
  if (head.find(" 200 ") == std::string::npos) {
    ::close(fd);
    return -1;
  }
  return fd;
}

class RunnerTest : public ::testing::Test {
 protected:
  // A fatal failure in SetUp keeps the test body from running, so missing tools show up here and
  // not as odd curl output.
  void SetUp() override { ASSERT_TRUE(testing_support::RequireCurlAndDig()); }
  // gtest builds a new fixture for each test, so homes are not shared between tests. Cores started
  // within one test do share this one, which the cache file test relies on.
  testing_support::TempDir dir_;
};

// Four origins differ by port alone, so the DST-PORT rules decide the way out: one through the
// group, one through the plain proxy, one refused, and the last, named by no rule, falls to MATCH.
TEST_F(RunnerTest, RulesPickTheMemberAndTheLogNamesRuleAndProxy) {
  testing_support::Microsocks socks;
  ASSERT_TRUE(socks.Ready());
  testing_support::Tinyproxy web(false);
  ASSERT_TRUE(testing_support::WaitForPort(web.Port()));
  testing_support::HttpServer viaGroup, viaWeb, direct, rejected;
  viaGroup.Route("/", 200, "group-ok");
  viaWeb.Route("/", 200, "web-ok");
  direct.Route("/", 200, "direct-ok");
  rejected.Route("/", 200, "must-not-be-seen");
  const uint16_t mixed = testing_support::FreePort();
  // The kNoGeoDownload text goes in directly before the next top-level key, so it has to be whole
  // YAML lines ending in a newline.
  const std::string profile = Sprintf(
      "mixed-port: %d\n%s"
      "proxies:\n"
      "  - {name: socks, type: socks5, server: 127.0.0.1, port: %d}\n"
      "  - {name: web, type: http, server: 127.0.0.1, port: %d}\n"
      "proxy-groups:\n  - {name: pick, type: select, proxies: [socks, web]}\n"
      "rules:\n"
      "  - DST-PORT,%d,pick\n  - DST-PORT,%d,web\n  - DST-PORT,%d,REJECT\n  - MATCH,DIRECT\n",
      mixed, CoreRunner::kNoGeoDownload, socks.Port(), web.Port(), viaGroup.Port(), viaWeb.Port(), rejected.Port());
  CoreRunner core(kRunner, dir_, profile);
  // The runner logs this line after ApplyFile has succeeded, so the rules are in place before the
  // first request.
  ASSERT_TRUE(core.WaitLog("[Runner] core running")) << core.Log();

  EXPECT_EQ(curlVia(mixed, viaGroup.Url("/")), "group-ok\n200");
  // The same port is spoken to in SOCKS5 here, so both protocols of the mixed port are covered.
  EXPECT_EQ(curlVia(mixed, viaWeb.Url("/"), "--socks5 "), "web-ok\n200");
  EXPECT_EQ(curlVia(mixed, direct.Url("/")), "direct-ok\n200");
  const std::string refused = curlVia(mixed, rejected.Url("/"));
  EXPECT_EQ(refused.find("must-not-be-seen"), std::string::npos) << refused;
  // The missing body alone could also mean a broken reply; zero hits prove the request never
  // reached the origin.
  EXPECT_EQ(rejected.Hits("/"), 0);
  EXPECT_TRUE(
      core.WaitLog(Sprintf("127.0.0.1:%d match DstPort(%d) using pick[socks]", viaGroup.Port(), viaGroup.Port())))
      << core.Log();
  EXPECT_TRUE(core.WaitLog(Sprintf("127.0.0.1:%d match DstPort(%d) using web", viaWeb.Port(), viaWeb.Port())))
      << core.Log();
  EXPECT_TRUE(core.WaitLog(Sprintf("127.0.0.1:%d match Match using DIRECT", direct.Port()))) << core.Log();
  EXPECT_TRUE(core.WaitLog(Sprintf("127.0.0.1:%d match DstPort(%d) using REJECT", rejected.Port(), rejected.Port())))
      << core.Log();

  // The group's member really carries the traffic: without it the request fails.
  socks.Stop();
  EXPECT_EQ(curlVia(mixed, viaGroup.Url("/")).find("group-ok"), std::string::npos);
  // The direct request is the control: the failure above comes from the stopped member and not
  // from a dead core.
  EXPECT_EQ(curlVia(mixed, direct.Url("/")), "direct-ok\n200");

  ASSERT_TRUE(core.Signal(SIGTERM));
  EXPECT_EQ(core.Wait(2s), 0) << core.Log();
}

TEST_F(RunnerTest, DNSListenerAnswersFromTheUpstream) {
  testing_support::Dnsmasq upstream({"--address=/a.test/10.1.2.3"});
  ASSERT_TRUE(upstream.Ready()) << upstream.Log();
  const uint16_t dnsPort = testing_support::FreePort(true);
  const std::string profile =
      Sprintf("%sdns:\n  enable: true\n  listen: 127.0.0.1:%d\n  nameserver: ['%s']\n  default-nameserver: ['%s']\n",
              CoreRunner::kNoGeoDownload, dnsPort, upstream.Server(), upstream.Server());
  CoreRunner core(kRunner, dir_, profile);
  ASSERT_TRUE(core.WaitLog("[Runner] core running")) << core.Log();
  const std::string answer = Shell(Sprintf("dig @127.0.0.1 -p %d a.test A +short +time=2 +tries=2", dnsPort));
  // With +short dig prints just the records, so the exact comparison also rules out a second
  // address.
  EXPECT_EQ(answer, "10.1.2.3\n") << core.Log();
  EXPECT_TRUE(upstream.Queried("a.test", 2s));

  // A profile without DNS stops the server.
  core.WriteProfile(CoreRunner::kNoGeoDownload);
  // The runner reads the file when the signal arrives, so the new profile must be written before
  // it is sent.
  ASSERT_TRUE(core.Signal(SIGHUP));
  ASSERT_TRUE(core.WaitLog("[Runner] reloaded")) << core.Log();
  // dig prints an error text when nobody answers, so the check looks for the absent address
  // instead of empty output. One short try is enough where no answer is expected.
  EXPECT_EQ(Shell(Sprintf("dig @127.0.0.1 -p %d a.test A +short +time=1 +tries=1", dnsPort)).find("10.1.2.3"),
            std::string::npos);
  ASSERT_TRUE(core.Signal(SIGINT));
  EXPECT_EQ(core.Wait(2s), 0) << core.Log();
}

// Fake addresses kept in the cache file outlive the process: the file is written out at
// shutdown and the next start continues from it.
TEST_F(RunnerTest, ShutdownFlushesTheCacheFile) {
  testing_support::Dnsmasq upstream({"--address=/a.test/10.1.2.3", "--address=/b.test/10.1.2.4"});
  ASSERT_TRUE(upstream.Ready()) << upstream.Log();
  const uint16_t dnsPort = testing_support::FreePort(true);
  const std::string profile = Sprintf(
      "%sprofile: {store-fake-ip: true}\n"
      "dns:\n  enable: true\n  listen: 127.0.0.1:%d\n  enhanced-mode: fake-ip\n  nameserver: ['%s']\n"
      "  default-nameserver: ['%s']\n",
      CoreRunner::kNoGeoDownload, dnsPort, upstream.Server(), upstream.Server());
  // This string is formatted twice: %%s comes out of this call as %s, which the later calls fill
  // with the name to ask for.
  const std::string dig = Sprintf("dig @127.0.0.1 -p %d %%s A +short +time=2 +tries=2", dnsPort);
  std::string first;
  {
    // The inner scope ends the first core before the second one takes over the same port and home.
    CoreRunner core(kRunner, dir_, profile);
    ASSERT_TRUE(core.WaitLog("[Runner] core running")) << core.Log();
    first = Shell(Sprintf(dig, "a.test"));
    EXPECT_EQ(first.rfind("198.18.", 0), 0u) << first << core.Log();
    ASSERT_TRUE(core.Signal(SIGTERM));
    EXPECT_EQ(core.Wait(2s), 0) << core.Log();
    struct stat st {};
    ASSERT_EQ(::stat((core.Home() + "/cache.db").c_str(), &st), 0);
    // The mask keeps the group and other bits: 0600 gives 0, while 0644 would give 044 and fail.
    EXPECT_EQ(st.st_mode & 0077, 0u);
  }
  CoreRunner again(kRunner, dir_, profile);
  ASSERT_TRUE(again.WaitLog("[Runner] core running")) << again.Log();
  // b.test is asked before a.test on purpose. A pool that had started empty could give b.test the
  // address a.test held before, which the comparison below would catch; asking a.test first could
  // hide the loss.
  const std::string other = Shell(Sprintf(dig, "b.test"));
  EXPECT_EQ(other.rfind("198.18.", 0), 0u) << other << again.Log();
  EXPECT_NE(other, first);
  EXPECT_EQ(Shell(Sprintf(dig, "a.test")), first);
  ASSERT_TRUE(again.Signal(SIGTERM));
  EXPECT_EQ(again.Wait(2s), 0) << again.Log();
}

TEST_F(RunnerTest, ProvidersLoadOverHTTPThroughTheTunnel) {
  testing_support::Microsocks socks;
  ASSERT_TRUE(socks.Ready());
  testing_support::HttpServer files, blocked, viaProvider;
  blocked.Route("/", 200, "must-not-be-seen");
  viaProvider.Route("/", 200, "provider-ok");
  // The port of the blocked origin appears in this download and nowhere in the profile. Had the
  // rule set not loaded, MATCH,DIRECT would let the request through.
  files.Route("/rules.yaml", 200, Sprintf("payload:\n  - DST-PORT,%d\n", blocked.Port()));
  files.Route("/proxies.yaml", 200,
              Sprintf("proxies:\n  - {name: fromprovider, type: socks5, server: 127.0.0.1, port: %d}\n", socks.Port()));
  const uint16_t mixed = testing_support::FreePort();
  const std::string profile = Sprintf(
      "mixed-port: %d\n%s"
      "proxy-providers:\n  pp: {type: http, url: '%s', path: ./providers/pp.yaml, interval: 3600}\n"
      "rule-providers:\n  lan: {type: http, behavior: classical, url: '%s', path: ./rules/lan.yaml, interval: "
      "3600}\n"
      "proxy-groups:\n  - {name: fromp, type: select, use: [pp]}\n"
      "rules:\n  - RULE-SET,lan,REJECT\n  - DST-PORT,%d,fromp\n  - MATCH,DIRECT\n",
      mixed, CoreRunner::kNoGeoDownload, files.Url("/proxies.yaml"), files.Url("/rules.yaml"), viaProvider.Port());
  CoreRunner core(kRunner, dir_, profile);
  ASSERT_TRUE(core.WaitLog("[Runner] core running")) << core.Log();
  // The first load is over before the core runs (the proxy provider also asks for its
  // subscription information).
  EXPECT_GE(files.Hits("/proxies.yaml"), 1);
  EXPECT_EQ(files.Hits("/rules.yaml"), 1);
  // Both downloads passed the tunnel's rules.
  EXPECT_TRUE(core.WaitLog(Sprintf("127.0.0.1:%d match Match using DIRECT", files.Port()), 2s, 2)) << core.Log();

  // This works when the group's sole source of members, the downloaded list, has been loaded and
  // its SOCKS5 proxy carries the traffic.
  EXPECT_EQ(curlVia(mixed, viaProvider.Url("/")), "provider-ok\n200");
  EXPECT_TRUE(core.WaitLog("using fromp[fromprovider]")) << core.Log();
  EXPECT_EQ(curlVia(mixed, blocked.Url("/")).find("must-not-be-seen"), std::string::npos);
  EXPECT_EQ(blocked.Hits("/"), 0);
  EXPECT_TRUE(core.WaitLog("match RuleSet(lan) using REJECT")) << core.Log();
  ASSERT_TRUE(core.Signal(SIGTERM));
  EXPECT_EQ(core.Wait(2s), 0) << core.Log();
}

TEST_F(RunnerTest, ReapplyKeepsListenersAndConnectionsAndABadProfileKeepsTheOldOne) {
  testing_support::EchoServer echoServer;
  testing_support::HttpServer site;
  site.Route("/", 200, "still-here");
  const uint16_t mixed = testing_support::FreePort();
  const std::string profile =
      Sprintf("mixed-port: %d\n%srules:\n  - MATCH,DIRECT\n", mixed, CoreRunner::kNoGeoDownload);
  CoreRunner core(kRunner, dir_, profile);
  ASSERT_TRUE(core.WaitLog("[Runner] core running")) << core.Log();
  // This connection stays open through the good reload, the failed one and the shutdown; opening
  // it anew at any step would prove nothing about survival.
  const int conn = connectThrough(mixed, echoServer.Port());
  ASSERT_GE(conn, 0) << core.Log();
  EXPECT_EQ(testing_support::EchoOver(conn, "before"), "before");

  ASSERT_TRUE(core.Signal(SIGHUP));
  ASSERT_TRUE(core.WaitLog("[Runner] reloaded")) << core.Log();
  // The text differs at each step, so a late echo of an earlier one cannot pass.
  EXPECT_EQ(testing_support::EchoOver(conn, "after-reapply"), "after-reapply");
  EXPECT_EQ(curlVia(mixed, site.Url("/")), "still-here\n200");
  // The listener was never re-created.
  EXPECT_TRUE(core.WaitLog("proxy listening at", 1s, 1));
  // The last argument is the number of matching lines to wait for. A second one must not turn up,
  // so the short wait is spent in full when all is well.
  EXPECT_FALSE(core.WaitLog("proxy listening at", 100ms, 2)) << core.Log();

  // The document is valid YAML but its rule names an unknown proxy. The port is moved by one as
  // well, so a partly applied profile would show when curl uses the old port below.
  core.WriteProfile(Sprintf("mixed-port: %d\nrules:\n  - MATCH,nowhere\n", mixed + 1));
  ASSERT_TRUE(core.Signal(SIGHUP));
  ASSERT_TRUE(core.WaitLog("[Runner] reload failed")) << core.Log();
  EXPECT_TRUE(core.WaitLog("proxy [nowhere] not found")) << core.Log();
  EXPECT_EQ(testing_support::EchoOver(conn, "after-failure"), "after-failure");
  EXPECT_EQ(curlVia(mixed, site.Url("/")), "still-here\n200");

  // Shutdown ends the open connection and closes the port, well within 2 s.
  const auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(core.Signal(SIGTERM));
  EXPECT_EQ(core.Wait(2s), 0) << core.Log();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  char c;
  // Either ending counts: 0 for an orderly close, -1 for a reset. The process has ended by now, so
  // the read does not hang.
  EXPECT_LE(::read(conn, &c, 1), 0);
  ::close(conn);
  EXPECT_EQ(connectThrough(mixed, echoServer.Port()), -1);
}

TEST_F(RunnerTest, InitialisationCreatesAProfileAndRefusesBadYAML) {
  // No profile: one holding exactly the initial text is written, private to its owner.
  {
    // A separate home is used because the directory "fresh" must not exist yet; the runner has to
    // create it along with the profile.
    testing_support::TempDir home;
    const std::string profilePath = home.Join("fresh/config.yaml");
    // The shell runs the runner directly, since CoreRunner is handed a profile and none may exist
    // here. It polls for a non-empty file for about 10 s (200 times 0.05 s), then signals timeout,
    // which passes TERM on to the runner.
    const std::string out =
        Shell(Sprintf("timeout 20 %s -d %s -f %s & for i in $(seq 200); do [ -s %s ] && break; sleep 0.05; done; "
                      "kill -TERM $! 2>/dev/null; wait $!; echo rc=$?",
                      kRunner, home.Join("fresh"), profilePath, profilePath));
    std::string text;
    {
      auto f = ::fopen(profilePath.c_str(), "r");
      ASSERT_NE(f, nullptr) << out;
      char buf[64];
      // The buffer is larger than the 16 expected characters, so surplus text would be read too
      // and fail the exact comparison.
      text.assign(buf, std::fread(buf, 1, sizeof buf, f));
      std::fclose(f);
    }
    EXPECT_EQ(text, "mixed-port: 7890");
    struct stat st {};
    ASSERT_EQ(::stat(profilePath.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0077, 0u);
    ASSERT_EQ(::stat(home.Join("fresh").c_str(), &st), 0);
    // Unlike the profile, the directory is compared on all nine permission bits: others may enter
    // and list it.
    EXPECT_EQ(st.st_mode & 0777, 0755u);
  }
  // A document that is not YAML: the test-failed line and exit code 1, before anything runs.
  CoreRunner core(kRunner, dir_, "port: [1\n");
  // No signal is sent: the process has to end by itself, because the bracket in the profile is
  // never closed.
  EXPECT_EQ(core.Wait(5s), 1) << core.Log();
  EXPECT_NE(core.Log().find("configuration file " + core.ProfilePath() + " test failed\n"), std::string::npos)
      << core.Log();
}

}  // namespace
