/*
 * Runs select and fallback groups over a fake provider whose member list can be swapped while the
 * group exists, then checks the member in use through Now or a dial. Liveness, test results and
 * dial errors are set on the fakes, which start out alive. The order of calls matters in the
 * fallback tests, because Now itself can clear a choice whose member has died.
 */
#include "core/adapter/outboundgroup/selector.hpp"

#include <gtest/gtest.h>

#include <boost/json/serialize.hpp>

#include "testing/fake_proxy.hpp"

namespace core::adapter::outboundgroup {
namespace {

using common::task::Context;
using common::task::RunSync;
using testing_support::FakeProvider;
using testing_support::FakeProxy;

std::shared_ptr<FakeProxy> proxy(std::string name) { return std::make_shared<FakeProxy>(std::move(name)); }

GroupCommonOption named(std::string name, bool disableUDP = false) {
  GroupCommonOption o;
  o.Name = std::move(name);
  o.DisableUDP = disableUDP;
  return o;
}

// Gives the chain with the group outside and the member inside, as in "s[A]", or the error text,
// so one string comparison covers both outcomes.
std::string dialChain(constant::ProxyAdapter& g) {
  auto c = RunSync(g.DialContext(Context::Background(), std::make_shared<constant::Metadata>(), {}));
  if (!c) return "error: " + c.error().Message();
  return (*c)->Chains().String();
}

TEST(Selector, DialsTheChosenMemberAndFallsBackToTheFirst) {
  auto a = proxy("A"), b = proxy("B");
  auto pd = std::make_shared<FakeProvider>("p", std::vector<ProxyPtr>{a, b});
  auto s = *NewSelector(named("s"), {pd});
  EXPECT_EQ(s->Now(), "A");
  EXPECT_EQ(dialChain(*s), "s[A]");
  ASSERT_TRUE(RunSync(s->Set("B")));
  EXPECT_EQ(dialChain(*s), "s[B]");
  // Taking B out of the provider leaves the stored name alone: the group uses A meanwhile and
  // returns to B without another Set.
  pd->Set({a});
  EXPECT_EQ(s->Now(), "A");
  pd->Set({a, b});
  EXPECT_EQ(s->Now(), "B") << "the choice stays in force while its member is away";

  auto err = RunSync(s->Set("C"));
  ASSERT_FALSE(err);
  EXPECT_EQ(err.error().Message(), "proxy not exist");
  EXPECT_EQ(s->Now(), "B");
}

TEST(Selector, UdpAndJson) {
  auto a = proxy("A");
  a->SetUDP(true);
  auto pd = std::make_shared<FakeProvider>("p", std::vector<ProxyPtr>{a});
  EXPECT_TRUE((*NewSelector(named("s"), {pd}))->SupportUDP());
  EXPECT_FALSE((*NewSelector(named("s", true), {pd}))->SupportUDP());

  // A group without members shows a single COMPATIBLE entry, so it still has a first member to
  // report.
  auto empty = std::make_shared<FakeProvider>("e", std::vector<ProxyPtr>{});
  auto s = *NewSelector(named("s"), {empty});
  EXPECT_EQ(boost::json::serialize(s->MarshalJSON()), R"({"all":["COMPATIBLE"],"now":"COMPATIBLE","type":"Selector"})");
}

TEST(Fallback, UsesTheFirstLiveMember) {
  auto a = proxy("A"), b = proxy("B");
  auto pd = std::make_shared<FakeProvider>("p", std::vector<ProxyPtr>{a, b});
  auto f = *NewFallback(named("f"), {pd});
  a->SetAlive(false);
  EXPECT_EQ(f->Now(), "B");
  EXPECT_EQ(dialChain(*f), "f[B]");
  b->SetAlive(false);
  // With both dead, the scan finds nothing and the first member is used.
  EXPECT_EQ(f->Now(), "A");
  EXPECT_EQ(boost::json::serialize(f->MarshalJSON()), R"({"all":["A","B"],"now":"A","type":"Fallback"})");
}

TEST(Fallback, ADeadChoiceIsClearedAndTheScanGoesOnAfterIt) {
  auto a = proxy("A"), b = proxy("B"), c = proxy("C"), d = proxy("D");
  auto pd = std::make_shared<FakeProvider>("p", std::vector<ProxyPtr>{a, b, c, d});
  auto f = *NewFallback(named("f"), {pd});
  ASSERT_TRUE(RunSync(f->Set("C")));
  EXPECT_EQ(f->Now(), "C");
  b->SetAlive(false);
  c->SetAlive(false);
  // The first Now passes over the live A because C is still chosen, clears C on finding it dead
  // and goes on to D. The second has no choice to look for and stops at A.
  EXPECT_EQ(f->Now(), "D");
  EXPECT_EQ(f->Now(), "A");
}

TEST(Fallback, AChoiceOfNoCurrentMemberUsesTheFirstEvenDead) {
  auto a = proxy("A"), b = proxy("B");
  auto pd = std::make_shared<FakeProvider>("p", std::vector<ProxyPtr>{a, b});
  auto f = *NewFallback(named("f"), {pd});
  ASSERT_TRUE(RunSync(f->Set("B")));
  // B is gone, so the scan skips both members while looking for it, even the live C, and ends at
  // the dead A.
  pd->Set({a, proxy("C")});
  a->SetAlive(false);
  EXPECT_EQ(f->Now(), "A");
}

TEST(Fallback, SetOfADeadMemberTestsItFirst) {
  auto a = proxy("A"), b = proxy("B");
  auto pd = std::make_shared<FakeProvider>("p", std::vector<ProxyPtr>{a, b});
  auto o = named("f");
  o.URL = "http://test.invalid/";
  auto f = *NewFallback(o, {pd});
  b->SetAlive(false);
  // The successful test brings B back to life; had it stayed dead, Now would have dropped the
  // choice and given A.
  b->SetTestResult(80);
  ASSERT_TRUE(RunSync(f->Set("B")));
  EXPECT_EQ(b->Tests(), 1);
  EXPECT_EQ(f->Now(), "B");
  ASSERT_TRUE(RunSync(f->Set("A")));
  EXPECT_EQ(a->Tests(), 0) << "a live member is not tested";
  EXPECT_FALSE(RunSync(f->Set("Z")));
}

TEST(Fallback, CountsDialFailures) {
  auto a = proxy("A");
  a->SetDialError(Error("i/o timeout"));
  auto pd = std::make_shared<FakeProvider>("p", std::vector<ProxyPtr>{a});
  auto f = *NewFallback(named("f"), {pd});
  EXPECT_EQ(dialChain(*f), "error: i/o timeout");
  // The failure may be counted after the dial has returned, so this polls for up to 1000 x 5 ms,
  // or 5 seconds.
  for (int i = 0; i < 1000 && f->failedTimes() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(f->failedTimes(), 1);
}

}  // namespace
}  // namespace core::adapter::outboundgroup
