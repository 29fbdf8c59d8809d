/*
 * Drives whole providers from configuration text to checked proxies, against loopback servers and
 * a temporary home directory. Subscription plays the remote side, Registry supplies proxies whose
 * test results can be steered, and HomeDir redirects path resolution for the length of a test.
 * RunSync runs the provider's coroutines to completion, while results of spawned tasks are polled
 * for. In each test HomeDir comes first, so it is destroyed last, after the provider that uses its
 * files.
 */
#include "core/adapter/provider/provider.hpp"

#include <gtest/gtest.h>

#include <boost/json/serialize.hpp>
#include <map>
#include <mutex>
#include <thread>

#include "core/common/base64/base64.hpp"
#include "core/common/format/format.hpp"
#include "core/common/value/yaml.hpp"
#include "core/constant/path.hpp"
#include "testing/fake_proxy.hpp"
#include "testing/loopback_server.hpp"
#include "testing/proxy_servers.hpp"
#include "testing/testing.hpp"

namespace core::adapter::provider {
namespace {

using common::task::RunSync;
using testing_support::FakeProxy;

// A subscription server: the body and the userinfo header it answers with.
struct Subscription {
  // The server is declared last, so the mutex and strings that its handler reads are built before
  // it starts and destroyed after it stops.
  std::mutex mu;
  std::string body;
  std::string userinfo;
  testing_support::LoopbackServer server{[this](int fd, const std::string&) {
    if (testing_support::ReadRequestHead(fd).empty()) return;
    // Copied under the lock and sent outside it, so a slow client can't block Set.
    std::string b, u;
    {
      std::lock_guard l(mu);
      b = body;
      u = userinfo;
    }
    // An empty userinfo leaves the header out entirely, which is how a test gets a subscription
    // without figures.
    testing_support::WriteAll(fd,
                              Sprintf("HTTP/1.1 200 OK\r\n%sContent-Length: %d\r\nConnection: close\r\n\r\n%s",
                                      u.empty() ? std::string() : "Subscription-Userinfo: " + u + "\r\n", b.size(), b));
  }};
  void Set(std::string b, std::string u) {
    std::lock_guard l(mu);
    body = std::move(b);
    userinfo = std::move(u);
  }
  std::string Url() const { return Sprintf("http://127.0.0.1:%d/sub", server.Port()); }
};

// Proxies by name, so that the test can steer what each one's delay test gives.
struct Registry {
  std::mutex mu;
  std::map<std::string, std::shared_ptr<FakeProxy>> made;
  // The returned function captures this, so the registry has to outlive the provider; the tests
  // declare it earlier for that reason.
  ProxyParser Parser() {
    return [this](const common::value::Mapping& m) -> Result<ProxyPtr> {
      std::lock_guard l(mu);
      // Indexing creates a null entry for a new name, which the next line fills. A name that
      // returns in a later refresh gets the same object, so results set through Get still apply.
      auto& p = made[m.Find("name")->AsString()];
      if (!p) p = std::make_shared<FakeProxy>(m.Find("name")->AsString());
      return ProxyPtr(p);
    };
  }
  std::shared_ptr<FakeProxy> Get(const std::string& name) {
    std::lock_guard l(mu);
    // Throws for a name that was never built, which makes a typo in a test fail at once.
    return made.at(name);
  }
};

struct HomeDir {
  testing_support::TempDir dir;
  // Member initializers run before the constructor body, so this reads the previous directory
  // before it is replaced. The destructor body restores it before dir is destroyed.
  std::string old = constant::Path.HomeDir();
  HomeDir() { constant::Path.SetHomeDir(dir.Path()); }
  ~HomeDir() { constant::Path.SetHomeDir(old); }
};

std::vector<std::string> names(const std::vector<ProxyPtr>& ps) {
  std::vector<std::string> out;
  for (const auto& p : ps) out.push_back(p->Name());
  return out;
}

// Dereferences without a check, so the text must be a valid YAML mapping. Returning by value takes
// the mapping out before the temporary document goes away.
common::value::Mapping entry(const std::string& yaml) { return common::value::FromYamlText(yaml)->AsMapping(); }

// Follows one provider through its life: created empty, first load, refresh with the same body,
// refresh with another format, and a health check. The version counts applied lists, going 0, 1,
// 1, 2.
TEST(ProxySetProvider, HttpProviderLoadsRefreshesAndChecks) {
  HomeDir home;
  Subscription sub;
  Registry reg;
  sub.Set("proxies:\n  - {name: A, type: socks5}\n  - {name: B, type: socks5}\n",
          "upload=1; download=2; total=3; expire=4");
  auto pd = ParseProxyProvider(
      "sub",
      entry(Sprintf("type: http\nurl: %s\npath: subs/sub.yaml\nhealth-check: {enable: true, url: http://t/}\n",
                    sub.Url())),
      reg.Parser());
  ASSERT_TRUE(pd) << pd.error().Message();
  auto p = *pd;
  // Creating the provider fetches no list; that waits for Initial.
  EXPECT_EQ(p->Version(), 0u);
  EXPECT_TRUE(p->Proxies().empty());

  ASSERT_TRUE(RunSync(p->Initial()));
  EXPECT_EQ(p->Version(), 1u);
  EXPECT_EQ(names(p->Proxies()), (std::vector<std::string>{"A", "B"}));
  // The figures come from a separate spawned request, so Initial can return before they arrive.
  // The loop allows up to 1000 waits of 5 ms, about five seconds.
  for (int i = 0; i < 1000 && !p->subscriptionInfo(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(p->subscriptionInfo(), (SubscriptionInfo{1, 2, 3, 4}));
  auto json = p->MarshalJSON();
  std::vector<std::string> keys;
  // The comparison is ordered, so it pins the sequence of the keys as well as their names.
  for (const auto& kv : json) keys.emplace_back(kv.key());
  EXPECT_EQ(keys,
            (std::vector<std::string>{"name", "proxies", "subscriptionInfo", "type", "updatedAt", "vehicleType"}));
  EXPECT_EQ(json["vehicleType"], "HTTP");
  EXPECT_EQ(json["type"], "Proxy");
  EXPECT_EQ(boost::json::serialize(json["subscriptionInfo"]), R"({"Upload":1,"Download":2,"Total":3,"Expire":4})");

  // The same body: nothing changes.
  ASSERT_TRUE(RunSync(p->Update()));
  EXPECT_EQ(p->Version(), 1u);

  // A new body as base64 share links, and new figures.
  sub.Set(common::base64::Encode("trojan://pw@127.0.0.1:443#T1\ntrojan://pw@127.0.0.1:444#T2\n",
                                 common::base64::StdEncoding),
          "upload=10; download=20; total=30");
  ASSERT_TRUE(RunSync(p->Update()));
  EXPECT_EQ(p->Version(), 2u);
  EXPECT_EQ(names(p->Proxies()), (std::vector<std::string>{"T1", "T2"}));
  // Waits for the value, not for its presence, because the first figures stay in place until the
  // new ones are stored. The header has no expire field this time, and it is expected as 0.
  for (int i = 0; i < 1000 && p->subscriptionInfo()->Upload != 10; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_EQ(p->subscriptionInfo(), (SubscriptionInfo{10, 20, 30, 0}));

  // The health check marks the member that does not answer as not alive.
  reg.Get("T2")->SetTestResult(std::nullopt);
  RunSync(p->HealthCheck());
  EXPECT_TRUE(reg.Get("T1")->Alive());
  EXPECT_FALSE(reg.Get("T2")->Alive());
}

// The YAML form with real SOCKS5 entries: one to a running microsocks, one to a port where
// nothing listens; the provider's health check marks the second not alive.
TEST(ProxySetProvider, HealthCheckOfRealMembers) {
  HomeDir home;
  testing_support::Microsocks microsocks;
  ASSERT_TRUE(microsocks.Ready());
  const uint16_t live = microsocks.Port(), dead = testing_support::FreePort();
  // Stands for the check's destination and is reached through the SOCKS5 server, so a success
  // proves that traffic passed through the member.
  testing_support::LoopbackServer target([](int fd, const std::string&) {
    if (testing_support::ReadRequestHead(fd).empty()) return;
    testing_support::WriteAll(fd, "HTTP/1.1 204 No Content\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
  });
  Subscription sub;
  sub.Set(Sprintf("proxies:\n  - {name: up, type: socks5, server: 127.0.0.1, port: %d}\n"
                  "  - {name: down, type: socks5, server: 127.0.0.1, port: %d}\n",
                  live, dead),
          "");
  // No parser is passed, so the entries go through the real ParseProxy, unlike in the test above.
  auto pd = ParseProxyProvider("real", entry(Sprintf("type: http\nurl: %s\npath: real.yaml\n"
                                                     "health-check: {enable: true, url: 'http://127.0.0.1:%d/'}\n",
                                                     sub.Url(), target.Port())));
  ASSERT_TRUE(pd) << pd.error().Message();
  ASSERT_TRUE(RunSync((*pd)->Initial()));
  // A copy of the list, but of shared pointers: the state that the check below records is visible
  // through it.
  auto ps = (*pd)->Proxies();
  ASSERT_EQ(names(ps), (std::vector<std::string>{"up", "down"}));
  EXPECT_EQ(ps[0]->Type(), constant::AdapterType::Socks5);
  RunSync((*pd)->HealthCheck());
  EXPECT_TRUE(ps[0]->Alive());
  // A failed member reports 65535, so anything lower means that a delay was measured.
  EXPECT_LT(ps[0]->LastDelay(), 65535);
  EXPECT_FALSE(ps[1]->Alive());
  EXPECT_EQ(ps[1]->LastDelay(), 65535);
  EXPECT_FALSE((*pd)->subscriptionInfo()) << "no header, no figures";
}

// Covers an unknown type, a missing key and two paths that leave the home directory, then
// health-check settings that must not start a loop.
TEST(ProxySetProvider, EntryErrors) {
  HomeDir home;
  // The path is present so that decoding succeeds and the type is what gets refused.
  auto bad = ParseProxyProvider("x", entry("type: ftp\npath: a.yaml\n"));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), "unsupport vehicle type: ftp");
  EXPECT_FALSE(ParseProxyProvider("x", entry("type: file\n")));
  // Climbs out with a relative path; the absolute one below must be refused as well.
  auto outside = ParseProxyProvider("x", entry("type: file\npath: ../../etc/passwd\n"));
  ASSERT_FALSE(outside);
  EXPECT_NE(outside.error().Message().find("path is not inside the home directory"), std::string::npos)
      << outside.error().Message();
  EXPECT_FALSE(ParseProxyProvider("x", entry("type: file\npath: /etc/passwd\n")));

  // health-check with only enable: no URL and no periodic check; an interval without enable: none.
  auto only = ParseProxyProvider("x", entry("type: file\npath: a.yaml\nhealth-check: {enable: true}\n"));
  ASSERT_TRUE(only);
  EXPECT_EQ((*only)->healthCheck()->url(), "");
  EXPECT_FALSE((*only)->healthCheck()->Auto());
  auto off = ParseProxyProvider("x", entry("type: file\npath: a.yaml\nhealth-check: {interval: 600}\n"));
  ASSERT_TRUE(off);
  EXPECT_FALSE((*off)->healthCheck()->Auto());
}

// Both intervals are set, so a refresh loop and a health-check loop are in play when the provider
// is released. Neither may keep it alive.
TEST(ProxySetProvider, FileProviderAndLettingGo) {
  HomeDir home;
  Registry reg;
  // Written under the temporary home directory, against which the entry's relative path is
  // resolved.
  home.dir.Write("list.yaml", "proxies:\n  - {name: F, type: socks5}\n");
  auto pd = ParseProxyProvider(
      "file",
      entry(
          "type: file\npath: list.yaml\ninterval: 3600\nhealth-check: {enable: true, url: http://t/, interval: 300}\n"),
      reg.Parser());
  ASSERT_TRUE(pd) << pd.error().Message();
  ASSERT_TRUE(RunSync((*pd)->Initial()));
  EXPECT_EQ(names((*pd)->Proxies()), (std::vector<std::string>{"F"}));
  EXPECT_EQ((*pd)->MarshalJSON()["vehicleType"], "File");
  EXPECT_TRUE((*pd)->MarshalJSON()["subscriptionInfo"].is_null());

  // Weak pointers observe the two objects without holding them. They have to be taken before the
  // reset, which empties the pointer they are made from.
  std::weak_ptr<ProxySetProvider> weak = *pd;
  std::weak_ptr<HealthCheck> hc = (*pd)->healthCheck();
  pd->reset();
  // Checked at once, without polling: the reset drops the last holder, so the destructor has
  // already run by this line.
  EXPECT_TRUE(weak.expired()) << "no loop keeps the provider";
  // The loop's coroutine may hold the health check until it notices the close, so this one is
  // given up to about five seconds.
  for (int i = 0; i < 1000 && !hc.expired(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_TRUE(hc.expired()) << "its health-check loop ended";
}

}  // namespace
}  // namespace core::adapter::provider
