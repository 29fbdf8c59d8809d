/*
 * Checks what the group kinds share: how member lists are filtered, ordered, excluded and cached,
 * how delay tests are gathered, how dial failures lead to a health check, and how an address
 * becomes metadata. Members are read through a Selector over fake providers, whose lists a test
 * replaces with Set and whose reads, touches and checks it counts. Results are mostly compared as
 * lists of names, so order and duplicates matter. The tests of the failure window put in a fake
 * clock before the first failure, while health checks, which run in a task of their own, are
 * polled for in real time.
 */
#include "core/adapter/outboundgroup/groupbase.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "core/adapter/outboundgroup/selector.hpp"
#include "core/common/format/format.hpp"
#include "core/tunnel/proxies.hpp"
#include "testing/fake_proxy.hpp"
#include "testing/log_capture.hpp"

namespace core::adapter::outboundgroup {
namespace {

using constant::AdapterType;
using testing_support::FakeProvider;
using testing_support::FakeProxy;
using VT = constant::provider::VehicleType;

std::shared_ptr<FakeProxy> proxy(std::string name, AdapterType t = AdapterType::Socks5) {
  return std::make_shared<FakeProxy>(std::move(name), t);
}

// Goes through NewSelector, so the filter strings are split and compiled as for any other group.
// With the default strings the providers' members come out whole, in provider order.
std::shared_ptr<Selector> group(std::vector<ProxyProviderPtr> providers, std::string filter = "",
                                std::string excludeFilter = "", std::string excludeType = "") {
  GroupCommonOption o;
  o.Name = "g";
  o.Filter = std::move(filter);
  o.ExcludeFilter = std::move(excludeFilter);
  o.ExcludeType = std::move(excludeType);
  auto g = NewSelector(o, std::move(providers));
  EXPECT_TRUE(g) << g.error().Message();
  return *g;
}

std::vector<std::string> names(const std::vector<ProxyPtr>& ps) {
  std::vector<std::string> out;
  for (const auto& p : ps) out.push_back(p->Name());
  return out;
}

// Polls up to 1000 times, 5 ms apart, so a condition that never holds gives up after five seconds
// or a little more. The sleep is real time and ignores a FakeClock, so a test can hold its clock
// still while a background check finishes. The last call to pred catches a change made during the
// final sleep.
template <class F>
bool waitFor(F pred) {
  for (int i = 0; i < 1000; ++i) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return pred();
}

using Names = std::vector<std::string>;

// Keeps every line the log handed out, so that a line can be looked for more than once.
struct Logs {
  testing_support::LogCapture capture;
  std::vector<std::string> seen;
  // Adds the lines logged since the previous call before it searches, so the answer covers both
  // old and new ones. The whole payload must be equal; a matching part is not enough.
  bool Has(const std::string& line) {
    for (auto& ev : capture.Take()) seen.push_back(std::move(ev.Payload));
    return std::find(seen.begin(), seen.end(), line) != seen.end();
  }
};

TEST(GroupBase, NoMembersStandsForCompatible) {
  // The proxy table is shared by the whole process, so the present one is kept here and put back
  // at the end.
  auto table = tunnel::Proxies();
  auto compatible = proxy("COMPATIBLE", AdapterType::Compatible);
  // The update hands this entry down to the groups. The expectations below compare pointers, so
  // they hold only if a group returns this very object and not merely a proxy of the same name.
  tunnel::UpdateProxies({{"COMPATIBLE", compatible}});
  auto empty = std::make_shared<FakeProvider>("empty", std::vector<ProxyPtr>{});
  EXPECT_EQ(group({})->GetProxies(false), std::vector<ProxyPtr>{compatible});
  EXPECT_EQ(group({empty})->GetProxies(false), std::vector<ProxyPtr>{compatible});
  EXPECT_EQ(group({empty}, "x")->GetProxies(false), std::vector<ProxyPtr>{compatible});
  auto full = std::make_shared<FakeProvider>("full", std::vector<ProxyPtr>{proxy("A"), proxy("B")});
  // Here the provider has members, but "." matches both names, so the exclusion is what empties
  // the list.
  EXPECT_EQ(group({full}, "", ".")->GetProxies(false), std::vector<ProxyPtr>{compatible});

  // Before any configuration is applied the group still has its one stand-in.
  tunnel::UpdateProxies({});
  auto own = group({empty})->GetProxies(false);
  ASSERT_EQ(own.size(), 1u);
  EXPECT_EQ(own[0]->Name(), "COMPATIBLE");
  EXPECT_EQ(own[0]->Type(), AdapterType::Compatible);
  tunnel::UpdateProxies(*table);
}

TEST(GroupBase, FiltersInExpressionOrderEachNameOnce) {
  auto pd = std::make_shared<FakeProvider>(
      "p", std::vector<ProxyPtr>{proxy("SG 1"), proxy("HK 1"), proxy("US 1"), proxy("HK SG"), proxy("SG 2")});
  // HK goes first and takes "HK 1" and "HK SG" in provider order. SG then takes "SG 1" and "SG 2";
  // "HK SG" matches it too but is already listed.
  EXPECT_EQ(names(group({pd}, "HK`SG")->GetProxies(false)), (Names{"HK 1", "HK SG", "SG 1", "SG 2"}));
  // An empty piece matches every name.
  EXPECT_EQ(names(group({pd}, "US`")->GetProxies(false)), (Names{"US 1", "SG 1", "HK 1", "HK SG", "SG 2"}));
}

// The two X members are separate objects with one name, so what counts as a duplicate is the name.
// With "1`X", the first expression takes A1 from a and B1 from b, and the second takes X once
// although both providers hold one.
TEST(GroupBase, DuplicatesAcrossProviders) {
  auto a = std::make_shared<FakeProvider>("a", std::vector<ProxyPtr>{proxy("X"), proxy("A1")});
  auto b = std::make_shared<FakeProvider>("b", std::vector<ProxyPtr>{proxy("X"), proxy("B1")});
  // One expression: each provider's slot is filtered on its own.
  EXPECT_EQ(names(group({a, b}, "X")->GetProxies(false)), (Names{"X", "X"}));
  // Two expressions over two providers: reordered across providers, each name once.
  EXPECT_EQ(names(group({a, b}, "1`X")->GetProxies(false)), (Names{"A1", "B1", "X"}));
  // No filter: everything, duplicates kept.
  EXPECT_EQ(names(group({a, b})->GetProxies(false)), (Names{"X", "A1", "X", "B1"}));
}

// A provider of vehicle type Compatible keeps members that match no expression: DIRECT stays while
// "US 1" from sub is dropped. Its members still take part in the ordering, so "HK 0" leads the HK
// matches and only the unmatched DIRECT falls to the end.
TEST(GroupBase, CompatibleMembersAreUnfilteredAndComeLast) {
  auto own = std::make_shared<FakeProvider>(
      "own", std::vector<ProxyPtr>{proxy("DIRECT", AdapterType::Direct), proxy("HK 0")}, VT::Compatible);
  auto sub = std::make_shared<FakeProvider>("sub", std::vector<ProxyPtr>{proxy("HK 1"), proxy("SG 1"), proxy("US 1")});
  EXPECT_EQ(names(group({own, sub}, "HK`SG")->GetProxies(false)), (Names{"HK 0", "HK 1", "SG 1", "DIRECT"}));
}

TEST(GroupBase, ExcludeTypeComparesAdapterTypeNames) {
  auto pd = std::make_shared<FakeProvider>(
      "p", std::vector<ProxyPtr>{proxy("ss", AdapterType::Shadowsocks), proxy("vm", AdapterType::Vmess),
                                 proxy("so", AdapterType::Socks5)});
  // Type names are compared without regard to case. The next expectation shows that they are
  // compared with the adapter type and not the member's name: "ss" is a name here but no type, so
  // nothing goes. The last one uses the name expression, which removes only "vm".
  EXPECT_EQ(names(group({pd}, "", "", "shadowsocks|VMESS")->GetProxies(false)), (Names{"so"}));
  EXPECT_EQ(names(group({pd}, "", "", "ss")->GetProxies(false)), (Names{"ss", "vm", "so"}));
  EXPECT_EQ(names(group({pd}, "", "^v")->GetProxies(false)), (Names{"ss", "so"}));
}

TEST(GroupBase, FilteredListFollowsTheProviderVersion) {
  auto pd = std::make_shared<FakeProvider>("p", std::vector<ProxyPtr>{});
  auto g = group({pd}, "HK");
  EXPECT_EQ(g->GetProxies(false)[0]->Name(), "COMPATIBLE");
  pd->Set({proxy("HK 1"), proxy("SG 1")});
  // The read that touches is also the first since Set, so it has to rebuild the list and count one
  // touch.
  EXPECT_EQ(names(g->GetProxies(true)), (Names{"HK 1"}));
  EXPECT_EQ(pd->Touches(), 1);
  // Taken after the rebuild, so any further call to the provider's list would show up as a
  // difference.
  const int calls = pd->ProxiesCalls();
  g->GetProxies(false);
  EXPECT_EQ(pd->ProxiesCalls(), calls) << "an unchanged version reuses the cached list";
  pd->Set({proxy("HK 2")});
  EXPECT_EQ(names(g->GetProxies(false)), (Names{"HK 2"}));
}

// The members after the exclusions are made once per provider version, not on every dial; a
// new version of any provider makes them again.
TEST(GroupBase, ExclusionsRunOncePerProviderVersion) {
  auto own =
      std::make_shared<FakeProvider>("own", std::vector<ProxyPtr>{proxy("vm own", AdapterType::Vmess)}, VT::Compatible);
  auto sub = std::make_shared<FakeProvider>(
      "sub", std::vector<ProxyPtr>{proxy("ss", AdapterType::Shadowsocks), proxy("vm 1"), proxy("so")});
  // Each exclusion has something to remove: "ss" goes by its type, "vm 1" by its name. "vm own"
  // goes by name as well, since a Compatible provider is spared the filter but not the exclusions.
  // That leaves "so".
  auto g = group({own, sub}, "", "^vm", "shadowsocks");
  EXPECT_EQ(names(g->GetProxies(false)), (Names{"so"}));
  const int calls = sub->ProxiesCalls();
  EXPECT_EQ(names(g->GetProxies(true)), (Names{"so"}));
  EXPECT_EQ(sub->ProxiesCalls(), calls) << "an unchanged version reuses the members";
  EXPECT_EQ(sub->Touches(), 1) << "a touching read still touches";
  sub->Set({proxy("vm 2"), proxy("hk")});
  EXPECT_EQ(names(g->GetProxies(false)), (Names{"hk"}));
  sub->Set({proxy("vm 3")});
  EXPECT_EQ(g->GetProxies(false)[0]->Name(), "COMPATIBLE") << "nothing left stands for COMPATIBLE";
  sub->Set({proxy("us")});
  EXPECT_EQ(names(g->GetProxies(false)), (Names{"us"}));
}

// A reader racing the first rebuild after an update sees the new list, never an empty slot
// (which would send its connection to COMPATIBLE, that is DIRECT).
TEST(GroupBase, ConcurrentReadersNeverSeeAnEmptySlotAfterAnUpdate) {
  // Each round needs a new group, because only the first reads after Set can meet a list that is
  // still to be built. Eight readers in 50 rounds give 400 reads, none of which may fall back.
  for (int round = 0; round < 50; ++round) {
    auto pd = std::make_shared<FakeProvider>("p", std::vector<ProxyPtr>{});
    auto g = group({pd}, "HK");
    pd->Set({proxy("HK 1")});
    std::atomic<int> fallbacks{0};
    std::vector<std::thread> readers;
    for (int t = 0; t < 8; ++t) {
      readers.emplace_back([&] {
        if (g->GetProxies(false)[0]->Name() == "COMPATIBLE") fallbacks.fetch_add(1);
      });
    }
    // All readers are joined before the ASSERT, which can leave the function: destroying a thread
    // that is still joinable would end the process.
    for (auto& t : readers) t.join();
    ASSERT_EQ(fallbacks.load(), 0);
  }
}

TEST(GroupBase, BadFilterKeepsTheGroupOutOfUse) {
  GroupCommonOption o;
  o.Name = "g";
  // Splits into "ok", which compiles, and "(", which does not; one bad expression is enough to
  // refuse the group.
  o.Filter = "ok`(";
  auto g = NewSelector(o, {});
  ASSERT_FALSE(g);
  EXPECT_EQ(g.error().Message().rfind("invalid filter regex: ", 0), 0u) << g.error().Message();
  // Cleared so that the exclusion expression is the only one at fault. The checks look at the
  // start of the message, as the rest is the regexp library's wording.
  o.Filter.clear();
  o.ExcludeFilter = "[";
  g = NewSelector(o, {});
  ASSERT_FALSE(g);
  EXPECT_EQ(g.error().Message().rfind("invalid excludeFilter regex: ", 0), 0u) << g.error().Message();
}

TEST(GroupBase, URLTestMapsMembersThatAnswered) {
  auto a = proxy("A"), b = proxy("B");
  a->SetTestResult(120);
  // No result stands for a failed test: B is then absent from the map instead of appearing with a
  // delay of zero.
  b->SetTestResult(std::nullopt);
  auto pd = std::make_shared<FakeProvider>("p", std::vector<ProxyPtr>{a, b});
  auto g = group({pd});
  auto got = common::task::RunSync(g->URLTest(common::task::Context::Background(), "http://x/"));
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, (std::map<std::string, uint16_t>{{"A", 120}}));

  // With no member answering, the result is an error and not an empty map.
  a->SetTestResult(std::nullopt);
  got = common::task::RunSync(g->URLTest(common::task::Context::Background(), "http://x/"));
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Message(), "get delay: all proxies timeout");
}

TEST(GroupBase, FiveFailuresWithinFiveSecondsStartAHealthCheck) {
  common::clock::FakeClock clock;
  common::clock::ScopedClock use(clock);
  Logs log;
  auto pd = std::make_shared<FakeProvider>("p", std::vector<ProxyPtr>{proxy("A")});
  auto g = group({pd});
  const Error dialErr("dial tcp 1.2.3.4:1: i/o timeout");

  // Counted in place: the count shows as soon as the call returns.
  g->onDialFailed(AdapterType::Socks5, dialErr);
  EXPECT_EQ(g->failedTimes(), 1);
  ASSERT_TRUE(waitFor([&] { return log.Has("ProxyGroup: g first failed"); }));
  // Failures two to four come 1, 2 and 3 seconds after the first, inside the window but still
  // short of five, so no check may have started after the loop.
  for (int i = 2; i <= 4; ++i) {
    clock.Advance(std::chrono::seconds(1));
    g->onDialFailed(AdapterType::Socks5, dialErr);
    EXPECT_EQ(g->failedTimes(), i);
    ASSERT_TRUE(waitFor([&] { return log.Has(Sprintf("ProxyGroup: g failed count: %d", i)); }));
  }
  EXPECT_EQ(pd->Checks(), 0);

  clock.Advance(std::chrono::seconds(1));
  g->onDialFailed(AdapterType::Socks5, dialErr);  // 4 seconds after the first
  // Both conditions are needed: the check runs in its own task, and the count returns to zero only
  // when it ends.
  ASSERT_TRUE(waitFor([&] { return pd->Checks() == 1 && g->failedTimes() == 0; }));
  EXPECT_TRUE(log.Has("ProxyGroup: g failed count: 5"));
  EXPECT_TRUE(log.Has("because g failed multiple times, active health check"));
}

TEST(GroupBase, ALateFailureEndsTheWindowUncounted) {
  common::clock::FakeClock clock;
  common::clock::ScopedClock use(clock);
  auto pd = std::make_shared<FakeProvider>("p", std::vector<ProxyPtr>{proxy("A")});
  auto g = group({pd});
  g->onDialFailed(AdapterType::Http, Error("boom"));
  EXPECT_EQ(g->failedTimes(), 1);
  clock.Advance(std::chrono::seconds(6));
  // Six seconds after the first failure the window is over. This failure only closes it and leaves
  // the count at 0; the one after it opens a new window and counts 1.
  g->onDialFailed(AdapterType::Http, Error("boom"));
  EXPECT_EQ(g->failedTimes(), 0);
  g->onDialFailed(AdapterType::Http, Error("boom"));
  EXPECT_EQ(g->failedTimes(), 1);
  g->onDialSuccess();
  EXPECT_EQ(g->failedTimes(), 0);
}

TEST(GroupBase, BuiltInMembersAreNeverCountedAndRefusalChecksAtOnce) {
  auto pd = std::make_shared<FakeProvider>("p", std::vector<ProxyPtr>{proxy("A")});
  auto g = group({pd});
  // Wrapped with %w so that the error code stays reachable inside the message, which is what the
  // group looks for.
  const Error refused = Errorf("dial tcp 127.0.0.1:1: connect: %w",
                               common::errors::FromErrorCode(boost::asio::error::connection_refused));
  for (auto t : {AdapterType::Direct, AdapterType::Reject, AdapterType::Compatible, AdapterType::Pass}) {
    g->onDialFailed(t, refused);
  }
  EXPECT_EQ(g->failedTimes(), 0);
  // The refusal is told by its identity: the same words made by hand are an ordinary failure.
  g->onDialFailed(AdapterType::Socks5, Error("dial tcp 127.0.0.1:1: connect: connection refused"));
  EXPECT_EQ(g->failedTimes(), 1);
  // Clears the ordinary failure, so that the refusal below starts its check from a count of zero.
  g->onDialSuccess();
  g->onDialFailed(AdapterType::Socks5, refused);
  ASSERT_TRUE(waitFor([&] { return pd->Checks() == 1; }));
  EXPECT_EQ(g->failedTimes(), 0);
  EXPECT_EQ(pd->Checks(), 1) << "the built-in members started no check";
}

TEST(GroupBase, ASecondHealthCheckWhileOneRunsReturnsAtOnce) {
  auto pd = std::make_shared<FakeProvider>("p", std::vector<ProxyPtr>{proxy("A")});
  common::task::Event gate;
  // Keeps a check open from its start until the gate is set; Checks() already counts it while it
  // waits.
  pd->HoldChecks(gate);
  auto g = group({pd});
  common::task::Event first;
  // The group and the event are passed as parameters, not captured: a coroutine copies its
  // parameters into its frame, while captures would die with the temporary lambda.
  common::task::Spawn([](std::shared_ptr<Selector> g, common::task::Event done) -> Task<void> {
    co_await g->healthCheck();
    done.Set();
  }(g, first));
  // The second call must not be made before the first check is under way, or it would start one
  // itself and wait at the gate.
  ASSERT_TRUE(waitFor([&] { return pd->Checks() == 1; }));
  common::task::RunSync(g->healthCheck());  // returns although the first is still held
  EXPECT_EQ(pd->Checks(), 1);
  // Opened only after the second call has returned; had that call waited for the running check,
  // the test would hang above.
  gate.Set();
  first.WaitBlocking();
}

TEST(GroupBase, AddrToMetadata) {
  // The IPv4-mapped form must come out as plain IPv4, and an address leaves Host empty.
  auto m = addrToMetadata("[::ffff:1.2.3.4]:443");
  ASSERT_TRUE(m);
  EXPECT_EQ((*m)->DstIP->to_string(), "1.2.3.4");
  EXPECT_TRUE((*m)->Host.empty());
  EXPECT_EQ((*m)->DstPort, "443");
  EXPECT_EQ((*m)->NetWork, constant::NetWork::TCP);

  // A name is kept as it stands and not resolved, so DstIP has no value.
  m = addrToMetadata("example.org:80");
  ASSERT_TRUE(m);
  EXPECT_EQ((*m)->Host, "example.org");
  EXPECT_FALSE((*m)->DstIP);

  // Without a port the address cannot be split, which is an error and not a default port.
  m = addrToMetadata("example.org");
  ASSERT_FALSE(m);
  EXPECT_EQ(m.error().Message().rfind("addrToMetadata failed: ", 0), 0u) << m.error().Message();
}

}  // namespace
}  // namespace core::adapter::outboundgroup
