/*
 * Checks the three strategies as bare functions, then the group built around them. Fake members
 * are named by their index, so a pick can be compared as text and turned back into an index to
 * mark that member dead. The sticky tests run under a fake clock, since that strategy hashes the
 * current time; the others depend on the key or on the order of calls.
 */
#include "core/adapter/outboundgroup/loadbalance.hpp"

#include <gtest/gtest.h>

#include <boost/json/serialize.hpp>

#include <set>

#include "core/common/murmur3/murmur.hpp"
#include "testing/fake_proxy.hpp"

namespace core::adapter::outboundgroup {
namespace {

using testing_support::FakeProvider;
using testing_support::FakeProxy;

std::vector<std::shared_ptr<FakeProxy>> members(int n) {
  std::vector<std::shared_ptr<FakeProxy>> out;
  for (int i = 0; i < n; ++i) out.push_back(std::make_shared<FakeProxy>(std::to_string(i)));
  return out;
}

// The pointers are shared with ms, so a later SetAlive shows through a list made earlier.
std::vector<ProxyPtr> list(const std::vector<std::shared_ptr<FakeProxy>>& ms) { return {ms.begin(), ms.end()}; }

constant::Metadata record(std::string host, std::string dst = "", std::string src = "") {
  constant::Metadata m;
  m.Host = std::move(host);
  // The parse result is dereferenced at once, so a non-empty dst or src must be a valid address.
  if (!dst.empty()) m.DstIP = *common::net::ParseIP(dst);
  if (!src.empty()) m.SrcIP = *common::net::ParseIP(src);
  m.DstPort = "443";
  return m;
}

std::string pick(const strategyFn& fn, const std::vector<ProxyPtr>& ps, const constant::Metadata& m) {
  return fn(ps, &m)->Name();
}

TEST(LoadBalance, RoundRobinTakesTurns) {
  auto three = list(members(3));
  auto rr = strategyRoundRobin();
  std::string got;
  for (int i = 0; i < 6; ++i) got += pick(rr, three, {});
  // From 0 the steps +2 and -1 alternate, modulo 3: 2, then 1, then 3 wraps to 0, -1 wraps to 2, 4
  // wraps to 1, then 0.
  EXPECT_EQ(got, "210210");

  auto four = list(members(4));
  rr = strategyRoundRobin();
  got.clear();
  for (int i = 0; i < 8; ++i) got += pick(rr, four, {});
  // With 4 members the alternation shows: eight calls pick each member twice, though not in plain
  // descending order.
  EXPECT_EQ(got, "21320310");
}

TEST(LoadBalance, RoundRobinOverDeadMembersGivesTheFirst) {
  auto ms = members(3);
  for (auto& m : ms) m->SetAlive(false);
  auto rr = strategyRoundRobin();
  // Three failed tries leave the index at 0 with a -1 step due next; that state carries over into
  // the next call.
  EXPECT_EQ(pick(rr, list(ms), {}), "0");
  ms[1]->SetAlive(true);
  // The tries went 2, 1, 0; the next ones are 2 (dead) then 1.
  EXPECT_EQ(pick(rr, list(ms), {}), "1");
}

TEST(LoadBalance, Keys) {
  // The suffix here is co.uk, so the key keeps three labels, against two for example.com.
  auto m = record("www.example.co.uk");
  EXPECT_EQ(getKey(&m), "example.co.uk");
  m = record("mail.Example.COM");
  EXPECT_EQ(getKey(&m), "example.com");
  m = record("10.0.0.1", "10.0.0.1");
  EXPECT_EQ(getKey(&m), "10.0.0.1");
  m = record("", "192.0.2.7");
  EXPECT_EQ(getKey(&m), "192.0.2.7");
  m = record("localhost", "127.0.0.1");
  EXPECT_EQ(getKey(&m), "127.0.0.1") << "a bare public suffix has no registrable domain";
  EXPECT_EQ(getKey(nullptr), "");
  m = record("a.example.org", "", "198.51.100.2");
  EXPECT_EQ(getKeyWithSrcAndDst(&m), "198.51.100.2example.org");
  EXPECT_EQ(getKeyWithSrcAndDst(nullptr), "");
}

TEST(LoadBalance, JumpHashIsConsistent) {
  for (uint64_t key : {0ull, 1ull, 42ull, 0xdeadbeefull, ~0ull}) {
    int32_t prev = jumpHash(key, 1);
    EXPECT_EQ(prev, 0);
    for (int32_t n = 2; n < 200; ++n) {
      const int32_t b = jumpHash(key, n);
      ASSERT_GE(b, 0);
      ASSERT_LT(b, n);
      // Growing by one bucket moves a key only into the new bucket.
      ASSERT_TRUE(b == prev || b == n - 1) << key << " " << n;
      prev = b;
    }
  }
  // Key 0 becomes 1 in the first round, 1 >> 33 is 0, and the jump is to 2^31, past any int32_t
  // bucket count, so the result stays 0.
  EXPECT_EQ(jumpHash(0, 1000), 0);
}

TEST(LoadBalance, ConsistentHashingKeepsADomainOnOneMember) {
  auto ms = members(8);
  auto ch = strategyConsistentHashing();
  const auto first = pick(ch, list(ms), record("a.example.com"));
  EXPECT_EQ(pick(ch, list(ms), record("b.example.com")), first);
  EXPECT_EQ(pick(ch, list(ms), record("a.example.com")), first);

  // The hashed member dies: the next keys are tried, the same way every time.
  ms[static_cast<size_t>(std::stoi(first))]->SetAlive(false);
  const auto second = pick(ch, list(ms), record("a.example.com"));
  EXPECT_NE(second, first);
  EXPECT_EQ(pick(ch, list(ms), record("c.example.com")), second);

  for (auto& m : ms) m->SetAlive(false);
  EXPECT_EQ(pick(ch, list(ms), record("a.example.com")), "0");
}

TEST(LoadBalance, ConsistentHashingFallsBackToTheFirstLiveMember) {
  auto ms = members(8);
  const uint64_t h = common::murmur3::Sum32(std::string_view("example.com"));
  // A set, since several of the five keys can hash to one member. At most 5 of the 8 die, so at
  // least 3 live and the search for firstLive ends.
  std::set<int32_t> tried;
  for (uint64_t i = 0; i < 5; ++i) tried.insert(jumpHash(h + i, 8));
  for (int32_t i : tried) ms[static_cast<size_t>(i)]->SetAlive(false);
  int32_t firstLive = 0;
  while (tried.contains(firstLive)) ++firstLive;
  EXPECT_EQ(pick(strategyConsistentHashing(), list(ms), record("www.example.com")), std::to_string(firstLive));
}

TEST(LoadBalance, StickySessionsRememberThePair) {
  common::clock::FakeClock clock;
  common::clock::ScopedClock use(clock);
  // A fixed start: the clock stands still while a pick retries, so from some start times every
  // retry lands on the dead member and the pick falls back to index 0, which may be that member.
  clock.Set(clock.Now(), common::clock::WallTime(std::chrono::seconds(1'800'000'002)));
  auto ms = members(6);
  auto st = strategyStickySessions();
  const auto m = record("a.example.com", "", "192.0.2.1");
  const auto first = pick(st, list(ms), m);
  // Twenty seconds stay well inside the cache's age of 600, so the pair is answered from memory.
  for (int i = 0; i < 20; ++i) {
    clock.Advance(std::chrono::seconds(1));  // a fresh time would hash elsewhere
    ASSERT_EQ(pick(st, list(ms), m), first);
  }
  ms[static_cast<size_t>(std::stoi(first))]->SetAlive(false);
  const auto second = pick(st, list(ms), m);
  EXPECT_NE(second, first);
  clock.Advance(std::chrono::seconds(1));
  EXPECT_EQ(pick(st, list(ms), m), second) << "the replacement is remembered";

  // With no live member, the strategy stores index 0 for the pair and returns the first member.
  for (auto& p : ms) p->SetAlive(false);
  EXPECT_EQ(pick(st, list(ms), m), "0");
  ms[0]->SetAlive(true);
  EXPECT_EQ(pick(st, list(ms), m), "0") << "index 0 was remembered";
}

// A remembered index beyond the current member count counts as absent (the list shrank).
TEST(LoadBalance, StickyIndexPastTheMemberCountIsAbsent) {
  common::clock::FakeClock clock;
  common::clock::ScopedClock use(clock);
  auto ms = members(4);
  const auto m = record("a.example.com", "", "192.0.2.1");
  const uint64_t k = common::murmur3::Sum32(getKeyWithSrcAndDst(&m));
  // Find a moment at which the pair hashes to the last member.
  for (int i = 0; i < 1000; ++i) {
    // Forms the same sum as the strategy, key plus wall time in nanoseconds. The clock is left
    // alone after the match, so the first pick sees that very moment.
    const auto t = static_cast<uint64_t>(clock.WallNow().time_since_epoch().count());
    if (jumpHash(k + t, 4) == 3) break;
    clock.Advance(std::chrono::nanoseconds(1));
  }
  auto st = strategyStickySessions();
  ASSERT_EQ(pick(st, list(ms), m), "3");
  auto two = list(members(2));
  // The cache now holds 3 for a list of 2; used as it stands, it would index past the end.
  const auto got = pick(st, two, m);
  EXPECT_TRUE(got == "0" || got == "1") << got;
}

TEST(LoadBalance, StrategyNames) {
  GroupCommonOption o;
  o.Name = "lb";
  for (auto name : {"round-robin", "consistent-hashing", "sticky-sessions"}) {
    // An empty provider list is accepted at construction; members are needed once a strategy runs.
    EXPECT_TRUE(NewLoadBalance(o, {}, name)) << name;
  }
  // Names are matched with exact case, and wrapping with %w keeps the error equal to errStrategy.
  auto bad = NewLoadBalance(o, {}, "Round-Robin");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), "unsupported strategy: Round-Robin");
  EXPECT_TRUE(bad.error() == errStrategy);
}

TEST(LoadBalance, GroupDialsThroughTheStrategyAndReportsUdpItself) {
  auto ms = members(3);
  auto pd = std::make_shared<FakeProvider>("p", list(ms));
  GroupCommonOption o;
  o.Name = "lb";
  auto g = *NewLoadBalance(o, {pd}, "round-robin");
  EXPECT_TRUE(g->SupportUDP()) << "the members are not asked";
  auto c = common::task::RunSync(
      g->DialContext(common::task::Context::Background(), std::make_shared<constant::Metadata>(), {}));
  ASSERT_TRUE(c);
  // The first round-robin step goes from 0 to index 2.
  EXPECT_EQ((*c)->Chains().String(), "lb[2]");
  EXPECT_EQ(boost::json::serialize(g->MarshalJSON()), R"({"all":["0","1","2"],"type":"LoadBalance"})");
  // The existing group took its flag when it was built, so a new one is made to see the change.
  o.DisableUDP = true;
  EXPECT_FALSE((*NewLoadBalance(o, {pd}, "round-robin"))->SupportUDP());
}

}  // namespace
}  // namespace core::adapter::outboundgroup
