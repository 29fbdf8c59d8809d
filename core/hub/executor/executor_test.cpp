/*
 * Applies small profiles to the process-wide core and reads the outcome back through GetGeneral,
 * the proxy table, the resolver slots, the listeners and the log. That state is shared by the
 * whole test process and is not reset between tests, so a test may start from what an earlier one
 * left in force. Profiles on disk live in a directory made for each test, while the cache file
 * goes to a temporary home set before the first test runs.
 */
#include "core/hub/executor/executor.hpp"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <boost/json/parse.hpp>

#include "core/adapter/adapter.hpp"
#include "core/adapter/outboundgroup/selector.hpp"
#include "core/component/dialer/dialer.hpp"
#include "core/component/profile/cachefile/cachefile.hpp"
#include "core/component/resolver/resolver.hpp"
#include "core/constant/path.hpp"
#include "core/listener/listener.hpp"
#include "testing/log_capture.hpp"
#include "core/tunnel/proxies.hpp"
#include "core/tunnel/tunnel.hpp"
#include "testing/testing.hpp"

namespace core::hub::executor {
namespace {

// Applying a profile opens the cache file in the home directory: a temporary one for the whole
// test process, never the user's.
class TemporaryHome : public ::testing::Environment {
 public:
  void SetUp() override { constant::Path.SetHomeDir(home_.Path()); }

 private:
  testing_support::TempDir home_;
};
// Registered during static initialisation, so the home is set before any test runs. Googletest
// takes ownership of the environment and deletes it, hence the bare new.
const auto* const temporaryHome = ::testing::AddGlobalTestEnvironment(new TemporaryHome);

class ReadConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test's name keep runs side by side out of each other's files.
    dir_ = std::filesystem::temp_directory_path() / ("executor-" + std::to_string(::getpid()) + "-" +
                                                     ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::string write(const std::string& name, const std::string& text) {
    const auto p = dir_ / name;
    // The stream is a temporary, closed at the end of this statement, so the text is on disk
    // before the path is returned.
    std::ofstream(p) << text;
    return p.string();
  }
  std::filesystem::path dir_;
};

TEST_F(ReadConfigTest, MissingEmptyBadAndGood) {
  EXPECT_FALSE(readConfig((dir_ / "absent.yaml").string()).has_value());

  const std::string empty = write("empty.yaml", "");
  auto e = readConfig(empty);
  ASSERT_FALSE(e.has_value());
  EXPECT_EQ(e.error().Message(), "configuration file " + empty + " is empty");

  // The unclosed bracket gets through readConfig, since the file is not empty, and fails in
  // config::Parse.
  EXPECT_FALSE(ParseWithPath(write("bad.yaml", "port: [1\n")).has_value());

  auto good = ParseWithPath(write("good.yaml", "mixed-port: 7890\nmode: direct\n"));
  ASSERT_TRUE(good.has_value()) << good.error().Message();
  EXPECT_EQ((*good)->General.Inbound.MixedPort, 7890);
  EXPECT_EQ((*good)->General.Mode, tunnel::TunnelMode::Direct);
}

TEST(ApplyConfig, InstallsTheConfigurationAndKeepsListenersWithoutForce) {
  const uint16_t port = ::testing_support::FreePort();
  auto first = config::Parse("mixed-port: " + std::to_string(port) +
                             "\nmode: direct\nauthentication: ['alice:s3cret']\n"
                             "proxy-groups:\n  - {name: pick, type: select, proxies: [DIRECT]}\n"
                             "rules:\n  - MATCH,pick\n");
  ASSERT_TRUE(first.has_value()) << first.error().Message();
  ApplyConfig(**first, true);
  EXPECT_EQ(tunnel::Mode(), tunnel::TunnelMode::Direct);
  EXPECT_TRUE(tunnel::Proxies()->contains("pick"));
  EXPECT_EQ(listener::GetPorts().MixedPort, port);
  config::General g = GetGeneral();
  // The profile gives 'alice:s3cret', but GetGeneral reports user names only, so the password must
  // not show up here.
  EXPECT_EQ(g.Inbound.Authentication, std::vector<std::string>{"alice"});

  // A refresh without force changes the rules but leaves the port listeners alone.
  auto second = config::Parse("mode: rule\n");
  ASSERT_TRUE(second.has_value());
  // Without force, updateListeners returns at once. The second profile has no mixed-port, yet the
  // port of the first stays open, while mode and proxy groups are replaced.
  ApplyConfig(**second, false);
  EXPECT_EQ(tunnel::Mode(), tunnel::TunnelMode::Rule);
  EXPECT_FALSE(tunnel::Proxies()->contains("pick"));
  EXPECT_EQ(listener::GetPorts().MixedPort, port);

  // The same profile with force reaches ReCreateMixed with port 0, which closes the listener.
  ApplyConfig(**second, true);
  EXPECT_EQ(listener::GetPorts().MixedPort, 0);
}

// A failed parse is recorded as a test failure and gives a default Config in its place, so callers
// can dereference the result without a check.
std::unique_ptr<config::Config> parsed(const std::string& doc) {
  auto cfg = config::Parse(doc);
  EXPECT_TRUE(cfg.has_value()) << doc << ": " << cfg.error().Message();
  return cfg ? std::move(*cfg) : std::make_unique<config::Config>();
}

// Forced, so that ports left open by an earlier test go back to 0. The empty fingerprint holds
// only while no earlier application in this process has set one, because a profile without that
// key keeps the old value.
TEST(ApplyConfig, AnEmptyDocumentGivesTheDefaultGeneral) {
  ApplyConfig(*parsed(""), true);
  const auto want = boost::json::parse(R"({"port":0,"socks-port":0,"redir-port":0,"tproxy-port":0,"mixed-port":0,
    "tun":{"enable":false,"device":"","stack":"gVisor","dns-hijack":null,"auto-route":false,"auto-detect-interface":false},
    "tuic-server":{"enable":false,"listen":"","certificate":""},"authentication":null,"allow-lan":false,
    "bind-address":"*","inbound-tfo":false,"mode":"rule","UnifiedDelay":false,"log-level":"info","ipv6":true,
    "interface-name":"","geodata-mode":false,"geodata-loader":"memconservative","tcp-concurrent":false,
    "find-process-mode":"strict","sniffing":false,"global-client-fingerprint":""})");
  // Compared as JSON values, so neither the order of the members nor the spacing of the expected
  // text matters.
  EXPECT_EQ(boost::json::value(config::GeneralJSON(GetGeneral())), want);
}

TEST(ApplyConfig, SwitchesFollowTheProfileBothWays) {
  // These switches are applied whether or not force is given; only the port listeners and their
  // settings depend on it.
  ApplyConfig(*parsed("tcp-concurrent: true\nipv6: false\nlog-level: warning\nunified-delay: true\n"
                      "global-client-fingerprint: chrome\nmode: global\n"),
              false);
  config::General on = GetGeneral();
  EXPECT_TRUE(on.TCPConcurrent);
  EXPECT_TRUE(component::dialer::GetTcpConcurrent());
  EXPECT_FALSE(on.IPv6);
  EXPECT_EQ(on.LogLevel, log::LogLevel::Warning);
  EXPECT_TRUE(on.UnifiedDelay);
  EXPECT_EQ(on.GlobalClientFingerprint, "chrome");
  EXPECT_EQ(on.Mode, tunnel::TunnelMode::Global);

  // The profile names the log level alone. The switches turned on above must fall back to their
  // defaults and not keep their last value.
  ApplyConfig(*parsed("log-level: info\n"), false);
  config::General off = GetGeneral();
  EXPECT_FALSE(off.TCPConcurrent);
  EXPECT_FALSE(component::dialer::GetTcpConcurrent());
  EXPECT_TRUE(off.IPv6);
  EXPECT_FALSE(off.UnifiedDelay);
  EXPECT_EQ(off.Mode, tunnel::TunnelMode::Rule);
  // A later profile without the key keeps the fingerprint already in force.
  EXPECT_EQ(off.GlobalClientFingerprint, "chrome");
}

TEST(ApplyConfig, DNSOnThenOffLeavesNoResolver) {
  ApplyConfig(*parsed("dns: {enable: true, nameserver: ['127.0.0.1:1'], default-nameserver: ['127.0.0.1:1']}\n"),
              false);
  EXPECT_NE(component::resolver::DefaultResolver.load(), nullptr);
  EXPECT_NE(component::resolver::DefaultEnhancer.load(), nullptr);
  EXPECT_NE(component::resolver::DefaultLocalServer.load(), nullptr);
  // An empty document leaves DNS disabled, so updateDNS installs no configuration and all three
  // slots must be null again.
  ApplyConfig(*parsed(""), false);
  EXPECT_EQ(component::resolver::DefaultResolver.load(), nullptr);
  EXPECT_EQ(component::resolver::DefaultEnhancer.load(), nullptr);
  EXPECT_EQ(component::resolver::DefaultLocalServer.load(), nullptr);
}

TEST(ApplyConfig, RefusedTrustCertificatesAreLoggedAndSkipped) {
  testing_support::LogCapture log;
  ApplyConfig(*parsed("tls: {custom-certifactes: ['not a certificate']}\n"), false);
  bool seen = false;
  for (const auto& ev : log.Take()) {
    // rfind with position 0 is a prefix test: the payload starts with the refused text and "add
    // error: ", and the reason after it is left open.
    if (ev.Payload.rfind("not a certificate\nadd error: ", 0) == 0 && ev.LogLevel == log::LogLevel::Warning)
      seen = true;
  }
  EXPECT_TRUE(seen);
}

// The group must be a select group in the running table: at throws for an unknown name, and the
// results of both casts are used unchecked. The table holds adapter::Proxy wrappers, so the
// selector is one level down.
std::string selectedOf(const std::string& group) {
  auto p = tunnel::Proxies()->at(group);
  auto* wrapper = dynamic_cast<const adapter::Proxy*>(p.get());
  auto* selector = dynamic_cast<adapter::outboundgroup::Selector*>(wrapper->Adapter().get());
  return selector->Now();
}

TEST(ApplyConfig, StoredSelectionsAreRestored) {
  auto cache = component::profile::cachefile::Cache();
  // Without an open store the selections below would have nowhere to go, and the test would fail
  // later for a less obvious reason.
  ASSERT_TRUE(cache->HasStore());
  cache->SetSelected("pick", "second");
  // No group has a member called "gone", so this choice is refused and "other" stays on its first
  // member.
  cache->SetSelected("other", "gone");
  const std::string doc =
      "proxies:\n  - {name: first, type: socks5, server: 127.0.0.1, port: 1}\n"
      "  - {name: second, type: socks5, server: 127.0.0.1, port: 2}\n"
      "proxy-groups:\n  - {name: pick, type: select, proxies: [first, second]}\n"
      "  - {name: other, type: select, proxies: [first, second]}\n";
  ApplyConfig(*parsed(doc), false);
  EXPECT_EQ(selectedOf("pick"), "second");
  EXPECT_EQ(selectedOf("other"), "first");
  // With store-selected off the stored member is not used.
  ApplyConfig(*parsed(doc + "profile: {store-selected: false}\n"), false);
  // The cache still holds "second" for this group. The document is parsed anew, which gives a
  // fresh selector starting at its first member, and updateProfile returns before it reads the
  // cache.
  EXPECT_EQ(selectedOf("pick"), "first");
}

TEST(ApplyConfig, AStalledProviderDoesNotHoldTheApplication) {
  // A server that takes the connection and never answers.
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // The port stays zero, so the kernel picks a free one at bind; getsockname reads it back for the
  // provider's URL.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  // The kernel completes the handshake from the backlog although accept is never called, so the
  // client connects and then waits for an answer.
  ASSERT_EQ(::listen(fd, 8), 0);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  testing_support::LogCapture log;
  // Lowered from the default 30 s so that the wait ends quickly; it must be set before
  // ApplyConfig, which reads it once for each provider table.
  providerLoadLimit = std::chrono::milliseconds(300);
  const auto start = std::chrono::steady_clock::now();
  ApplyConfig(*parsed("proxy-providers:\n  stall: {type: http, url: 'http://127.0.0.1:" +
                      std::to_string(ntohs(a.sin_port)) + "/p.yaml', path: ./p.yaml, interval: 3600}\n"),
              false);
  // Three seconds leave ample room above the 300 ms limit on a slow machine, yet stay far below
  // the 30 s default.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
  EXPECT_TRUE(log.Contains(
      "initial proxy provider stall error: not loaded within 300ms, it goes on loading in the background"));
  // The limit is shared by the whole process, so later tests need the default back.
  providerLoadLimit = std::chrono::seconds(30);
  ::close(fd);
}

// The profile's listeners and port forwards: applying the same profile again logs no new
// "listening at" and keeps the sockets; a duplicate name fails the parse.
TEST(ApplyConfig, NamedListenersAndForwardsSurviveAnUnchangedApplication) {
  const uint16_t named = ::testing_support::FreePort(), fwd = ::testing_support::FreePort();
  const std::string profile = "mode: direct\nlisteners:\n  - {name: in, type: socks, port: " + std::to_string(named) +
                              "}\ntunnels:\n  - tcp,127.0.0.1:" + std::to_string(fwd) + ",127.0.0.1:9\n";
  auto cfg = config::Parse(profile);
  ASSERT_TRUE(cfg.has_value()) << cfg.error().Message();
  ASSERT_EQ((*cfg)->Listeners.size(), 1u);
  testing_support::LogCapture log;
  ApplyConfig(**cfg, true);
  int listening = 0;
  for (const auto& ev : log.Take()) listening += ev.Payload.find("listening at") != std::string::npos ? 1 : 0;
  // One line for the socks listener and one for the forward; the profile sets none of the plain
  // ports.
  EXPECT_EQ(listening, 2);
  EXPECT_TRUE(::testing_support::WaitForPort(named));
  EXPECT_TRUE(::testing_support::WaitForPort(fwd));

  auto again = config::Parse(profile);
  ASSERT_TRUE(again.has_value());
  ApplyConfig(**again, true);
  // This relies on the Take above having removed the first application's lines. The second
  // application is forced as well, so even then unchanged listeners must not be opened again.
  for (const auto& ev : log.Take()) EXPECT_EQ(ev.Payload.find("listening at"), std::string::npos) << ev.Payload;

  // Type and port differ on purpose: the name alone makes the two clash.
  auto twice = config::Parse("listeners:\n  - {name: a, type: http, port: 1}\n  - {name: a, type: socks, port: 2}\n");
  ASSERT_FALSE(twice.has_value());
  EXPECT_EQ(twice.error().Message(), "listener a is the duplicate name");
  // The type is matched with its case, so HTTP in capitals is refused; the 0 in the message is the
  // entry's index in the list.
  auto bad = config::Parse("listeners:\n  - {name: a, type: HTTP, port: 1}\n");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().Message(), "proxy 0: unsupport proxy type: HTTP");

  auto none = config::Parse("mode: direct\n");
  ASSERT_TRUE(none.has_value());
  ApplyConfig(**none, true);
  // Binding the port succeeds only if the profile without listeners has closed the earlier socket.
  EXPECT_TRUE(common::net::Listen("tcp", "127.0.0.1:" + std::to_string(named)));
}

}  // namespace
}  // namespace core::hub::executor
