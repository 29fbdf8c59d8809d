/*
 * Checks how the proxies and groups of a YAML profile are ordered, built and refused. Text goes
 * through doc into a RawConfig, whose groups are then sorted alone by proxyGroupsDagSort or built
 * together with the proxies by parseProxies; one test goes on to ParseRawConfig to see when the
 * lists are published. Refusals are compared with their whole message, so a changed wording fails
 * here. The groups hook and the list behind GroupsList outlive a single test, so the test that
 * uses them clears the hook and compares the list with an earlier reading.
 */
#include "core/config/proxies.hpp"

#include "core/common/format/format.hpp"
#include "core/config/config.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace core::config {
namespace {

// A refused text is reported without stopping the test, and an empty record comes back so that the
// caller can go on.
RawConfig doc(std::string_view text) {
  auto r = UnmarshalRawConfig(text);
  EXPECT_TRUE(r.has_value()) << r.error().Message();
  return r ? *r : RawConfig{};
}

// Find's result is used unchecked, so each mapping passed in must hold a string under name.
std::vector<std::string> groupNames(const std::vector<value::Mapping>& groups) {
  std::vector<std::string> out;
  for (const auto& g : groups) out.push_back(g.Find("name")->AsString());
  return out;
}

// Written in the order A, C, B, while A needs B and B needs C: document order and build order
// differ, so a test can tell which of the two a list follows.
constexpr std::string_view kChain =
    "proxies:\n  - {name: s1, type: socks5, server: 127.0.0.1, port: 1080}\n"
    "proxy-groups:\n"
    "  - {name: A, type: select, proxies: [B, s1]}\n"
    "  - {name: C, type: select, proxies: [s1, DIRECT]}\n"
    "  - {name: B, type: select, proxies: [C]}\n";

TEST(ProxyGroupsDagSort, ListedGroupsComeFirstAndLoopsAreNamed) {
  auto sorted = proxyGroupsDagSort(doc(kChain).ProxyGroup);
  ASSERT_TRUE(sorted.has_value()) << sorted.error().Message();
  // C lists no other group and comes first, then B, which needs C, then A, which needs B.
  EXPECT_EQ(groupNames(*sorted), (std::vector<std::string>{"C", "B", "A"}));

  struct Case {
    std::string doc;
    std::string error;
  } cases[] = {
      {"proxy-groups:\n  - {name: A, type: select, proxies: [A]}\n",
       "loop is detected in ProxyGroup, please check following ProxyGroups: [A]"},
      // D only leads into the loop, so it is not named.
      {"proxy-groups:\n  - {name: D, type: select, proxies: [A]}\n  - {name: A, type: select, proxies: [B]}\n"
       "  - {name: B, type: select, proxies: [A]}\n",
       "loop is detected in ProxyGroup, please check following ProxyGroups: [A B]"},
      {"proxy-groups:\n  - {name: A, type: select, proxies: [DIRECT]}\n  - {name: A, type: select, proxies: "
       "[DIRECT]}\n",
       "ProxyGroup A: duplicate group name"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.doc);
    auto r = proxyGroupsDagSort(doc(c.doc).ProxyGroup);
    // This has to end the test on success, because error() may be read just when there is no
    // value.
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().Message(), c.error);
  }
}

// Each group's only member is the next group: up to the bound such a chain loads and lists;
// past it, even 15,000 deep, the profile is refused with the first group past the bound named.
TEST(ProxyGroupsDagSort, NestingIsBounded) {
  // chain(3) gives g0 listing g1, g1 listing g2 and g2 listing DIRECT, so n is both the number of
  // groups and the nesting depth of g0.
  auto chain = [](int n) {
    std::string d = "proxy-groups:\n";
    for (int i = 0; i < n; ++i) {
      d += "  - {name: g" + std::to_string(i) + ", type: select, proxies: [" +
           (i + 1 < n ? "g" + std::to_string(i + 1) : std::string("DIRECT")) + "]}\n";
    }
    return d;
  };
  auto fits = parseProxies(doc(chain(kMaxGroupNesting)));
  ASSERT_TRUE(fits.has_value()) << fits.error().Message();
  for (const auto& [name, proxy] : fits->Proxies) EXPECT_FALSE(proxy->MarshalJSON().empty()) << name;
  // Unwrap goes one level down: the answer is g1, not the DIRECT at the far end.
  EXPECT_EQ(fits->Proxies.at("g0")->Unwrap(constant::Metadata{}, false)->Name(), "g1");
  // Depth counts from the DIRECT end. With 65 groups g0 is the one 65 deep; with 15000 it is
  // g14935, as g14935 to g14999 are 65 groups. Hence n - 65 in the expected name.
  for (int n : {kMaxGroupNesting + 1, 15000}) {
    auto deep = parseProxies(doc(chain(n)));
    ASSERT_FALSE(deep.has_value()) << n;
    EXPECT_EQ(deep.error().Message(), Sprintf("ProxyGroup g%d: groups nested deeper than 64 levels", n - 65)) << n;
  }
}

TEST(ParseProxies, BuiltInsGroupsAndGlobal) {
  // The hook may be called on another thread, so hooked is read and written under mu, and cv wakes
  // the wait at the end.
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> hooked;
  SetProxyGroupsHook([&](std::vector<value::Mapping> groups, std::vector<value::Mapping>) {
    std::lock_guard lock(mu);
    hooked = groupNames(groups);
    cv.notify_all();
  });
  auto built = parseProxies(doc(kChain));
  ASSERT_TRUE(built.has_value()) << built.error().Message();
  // The document defines s1, A, B and C; the other five names are added by parseProxies.
  for (const char* name : {"DIRECT", "REJECT", "COMPATIBLE", "PASS", "s1", "A", "B", "C", "GLOBAL"}) {
    EXPECT_TRUE(built->Proxies.contains(name)) << name;
  }
  EXPECT_TRUE(built->Providers.contains("default"));
  // GLOBAL lists everything but PASS and COMPATIBLE, groups in document order.
  std::vector<std::string> members;
  for (const auto& p : built->Providers.at("default")->Proxies()) members.push_back(p->Name());
  EXPECT_EQ(members, (std::vector<std::string>{"DIRECT", "REJECT", "s1", "A", "C", "B"}));
  // The tray's lists keep the document order, and reach the tray only with a whole document.
  EXPECT_EQ(groupNames(built->GroupsList), (std::vector<std::string>{"A", "C", "B"}));
  // Taken as it is, not assumed empty, since an earlier test in the same process may have
  // published a list.
  const auto before = groupNames(GroupsList());
  std::string failing(kChain);
  // kChain ends in a line break, so this opens a new top-level key. The proxies and groups alone
  // would load; the failure comes from the rule, whose target does not exist.
  failing.append("rules:\n  - MATCH,nowhere\n");
  ASSERT_FALSE(ParseRawConfig(doc(failing)).has_value());
  EXPECT_EQ(groupNames(GroupsList()), before);
  ASSERT_TRUE(ParseRawConfig(doc(kChain)).has_value());
  EXPECT_EQ(groupNames(GroupsList()), (std::vector<std::string>{"A", "C", "B"}));
  std::unique_lock lock(mu);
  // The predicate covers a hook call that came before the wait, and the time limit turns a call
  // that fails to come into a failure, not a hang.
  ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(5), [&] { return !hooked.empty(); }));
  EXPECT_EQ(hooked, (std::vector<std::string>{"A", "C", "B"}));
  // mu is released first because a hook call still under way needs it to finish. The hook holds
  // references to this test's locals, so it must not outlive them.
  lock.unlock();
  SetProxyGroupsHook(nullptr);
}

TEST(ParseProxies, AGroupNamedGlobalIsReplacedAndListed) {
  auto built = parseProxies(doc("proxy-groups:\n  - {name: GLOBAL, type: select, proxies: [DIRECT]}\n"));
  ASSERT_TRUE(built.has_value()) << built.error().Message();
  std::vector<std::string> members;
  for (const auto& p : built->Providers.at("default")->Proxies()) members.push_back(p->Name());
  EXPECT_EQ(members, (std::vector<std::string>{"DIRECT", "REJECT", "GLOBAL"}));
  // The profile's own group stays in the default provider's list as its last member, while the
  // name GLOBAL in Proxies leads to a different object, the one parseProxies makes itself.
  EXPECT_NE(built->Proxies.at("GLOBAL"), built->Providers.at("default")->Proxies().back());
}

TEST(ParseProxies, Errors) {
  // The number in the 'nope' message is no document position: t stands second in its document, yet
  // 0 is expected.
  struct Case {
    std::string doc;
    std::string error;
  } cases[] = {
      {"proxies:\n  - {name: DIRECT, type: socks5, server: 127.0.0.1, port: 1080}\n",
       "proxy DIRECT is the duplicate name"},
      {"proxy-groups:\n  - {type: select, proxies: [DIRECT]}\n", "proxy group 0: missing name"},
      {"proxy-groups:\n  - {name: s, type: select, proxies: [DIRECT]}\n  - {name: t, type: select, proxies: [nope]}\n",
       "proxy group[0]: 'nope' not found"},
      {"proxies:\n  - {name: x, type: socks5, server: 127.0.0.1, port: 1080}\n"
       "proxy-groups:\n  - {name: x, type: select, proxies: [DIRECT]}\n",
       "proxy group x: the duplicate name"},
      {"proxy-providers:\n  default: {type: file, path: p.yaml}\n", "can not defined a provider called `default`"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.doc);
    auto r = parseProxies(doc(c.doc));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().Message(), c.error);
  }
}

}  // namespace
}  // namespace core::config
