/*
 * Runs the resolver against scripted upstream clients and judges it by the answers it returns and
 * by how often each fake was called. A test registers its fakes in Upstreams, names their
 * addresses in a ResolverConfig, and lets the hook from Tune() hand those fakes to NewResolver in
 * place of real clients. Questions then go through ask() or the lookup methods, which the tests
 * run to completion on their own thread. Refreshes and repeats run in the background, so tests
 * wait for InFlight() to reach 0 where a leftover exchange could disturb later counts or cache
 * reads.
 */
#include "core/dns/resolver.hpp"

#include <gtest/gtest.h>

#include <future>
#include <map>
#include <thread>

#include <ldns/ldns.h>

#include "core/common/clock/clock.hpp"
#include "core/common/task/runtime.hpp"
#include "core/dns/util.hpp"
#include "testing/dns_fakes.hpp"

namespace core::dns {
namespace {

using namespace std::chrono_literals;
using common::task::RunSync;
using testing_support::AllTTLs;
using testing_support::AnswerTexts;
using testing_support::Eventually;
using testing_support::FakeDNSClient;
using testing_support::Query;
using FakePtr = std::shared_ptr<FakeDNSClient>;

// Fake upstreams by the address their NameServer names.
struct Upstreams {
  std::map<std::string, FakePtr> byAddr;

  FakePtr Add(const std::string& addr) {
    auto f = std::make_shared<FakeDNSClient>(addr);
    byAddr[addr] = f;
    return f;
  }
  // The hook captures this, so the Upstreams must outlive its use. Add() has to come before
  // NewResolver: at() throws for an address that has no fake.
  Tuning Tune(Duration timeout = 2s) {
    Tuning t;
    t.Timeout = timeout;
    // Clients come out in the order of the servers. The resolver argument goes unused because
    // fakes have no host names to look up.
    t.Clients = [this](const std::vector<NameServer>& servers, ResolverPtr) {
      std::vector<ClientPtr> out;
      for (const auto& s : servers) out.push_back(byAddr.at(s.Addr));
      return out;
    };
    return t;
  }
};

// Addr alone is filled in, since the hook in Upstreams looks at nothing else.
std::vector<NameServer> servers(std::initializer_list<std::string> addrs) {
  std::vector<NameServer> out;
  for (const auto& a : addrs) out.push_back(NameServer{.Addr = a});
  return out;
}

// Blocks the calling thread until the answer is there. The question is cloned because Exchange
// takes its message by value and the tests ask the same q again.
Result<Msg> ask(const DNSResolverPtr& r, const Msg& q) { return RunSync(r->Exchange(q.Clone())); }

// A whole second of wall time, so cached expiries fall where the test says.
struct FrozenClock {
  common::clock::FakeClock fake;
  // Declared after fake, so it is destroyed first and the installed clock does not outlast the
  // object behind it.
  common::clock::ScopedClock use{fake};
  // The wall time has no fraction on purpose. Starting at .8 s, a TTL of 5 kept in whole seconds
  // would leave 1.9 s after a step of 2.3 s, and the record would read 1 instead of 2.
  FrozenClock() { fake.Set(fake.Now(), common::clock::WallTime{} + 1'700'000'000s); }
};

// The parse status is dropped: rr stays null if the text is malformed. The caller owns the record
// until ldns_pkt_push_rr stores the pointer in a packet, which frees it with the rest.
ldns_rr* parseRR(const char* text) {
  ldns_rr* rr = nullptr;
  (void)ldns_rr_new_frm_str(&rr, text, 0, nullptr, nullptr);
  return rr;
}

TEST(ResolverCache, RemainingTTLAndStaleRefresh) {
  FrozenClock clock;
  Upstreams up;
  auto main = up.Add("main");
  main->AnswerA({"10.0.0.1"}, 5);
  ResolverConfig cfg;
  cfg.Main = servers({"main"});
  auto r = NewResolver(cfg, up.Tune());

  auto q = Query("a.test", dnsclient::TypeA);
  ASSERT_TRUE(ask(r, q));
  // 2.3 seconds later 2.7 seconds are left: every record says 2.
  clock.fake.Advance(2300ms);
  auto hit = ask(r, q);
  ASSERT_TRUE(hit);
  EXPECT_EQ(AnswerTexts(*hit), (std::vector<std::string>{"2 10.0.0.1"}));
  // Still one call, so the second answer came from the cache.
  EXPECT_EQ(main->Calls(), 1);

  // Expired: served at once with TTL 1 (the EDNS record untouched), and refreshed once.
  clock.fake.Advance(5s);
  // Changed before the next question, because that question starts the refresh. Changed
  // afterwards, the refresh could still fetch 10.0.0.1.
  main->AnswerA({"10.0.0.2"}, 60);
  auto stale = ask(r, q);
  ASSERT_TRUE(stale);
  EXPECT_EQ(AnswerTexts(*stale), (std::vector<std::string>{"1 10.0.0.1"}));
  // The call count rises once the fake is asked, which can be before the new answer is stored; an
  // empty flight group shows the exchange is over.
  ASSERT_TRUE(Eventually([&] { return main->Calls() == 2 && r->InFlight() == 0; }));
  // The expiry of 67.3 s is kept as 67 s. At 7.3 s that leaves 59.7 s, which reads as 59.
  auto fresh = ask(r, q);
  ASSERT_TRUE(fresh);
  // Stored at 7.3 s with 60 s to live; expiries are kept in whole seconds.
  EXPECT_EQ(AnswerTexts(*fresh), (std::vector<std::string>{"59 10.0.0.2"}));
  EXPECT_EQ(main->Calls(), 2);
}

TEST(ResolverCache, LifetimeIsTheShortestRecord) {
  FrozenClock clock;
  Upstreams up;
  auto main = up.Add("main");
  // The short record comes second, so a lifetime taken from the first record alone would be
  // noticed.
  main->Set([](const Msg& q) -> Result<Msg> {
    auto m = testing_support::Reply(q, {"10.0.0.1"}, 300);
    AppendAddressRR(m, q, dnsclient::TypeA, *common::net::ParseIP("10.0.0.2"), 3);
    return m;
  });
  ResolverConfig cfg;
  cfg.Main = servers({"main"});
  auto r = NewResolver(cfg, up.Tune());
  auto q = Query("a.test", dnsclient::TypeA);
  ASSERT_TRUE(ask(r, q));
  // Four seconds is past the 3-second record but well within the 300-second one. Had 300 set the
  // lifetime, this would be a fresh hit with both TTLs at 296.
  clock.fake.Advance(4s);
  auto again = ask(r, q);
  ASSERT_TRUE(again);
  // The 3-second record made the answer stale: every record reads 1.
  EXPECT_EQ(AllTTLs(*again), (std::vector<uint32_t>{1, 1}));
}

TEST(ResolverCache, WhatIsNotCached) {
  FrozenClock clock;
  Upstreams up;
  auto main = up.Add("main");
  ResolverConfig cfg;
  cfg.Main = servers({"main"});
  auto r = NewResolver(cfg, up.Tune());

  struct Case {
    std::string name;
    uint16_t type;
    std::function<Result<Msg>(const Msg&)> answer;
    bool cached;
  };
  // The answer section stays empty; the sole lifetime is the 30 seconds of the SOA in the
  // authority section.
  auto soa = [](const Msg& q) -> Result<Msg> {
    auto m = testing_support::Reply(q, {}, 0);
    auto rr = parseRR("test. 30 IN SOA ns.test. host.test. 1 2 3 4 5");
    ldns_pkt_push_rr(m.Raw(), LDNS_SECTION_AUTHORITY, rr);
    return m;
  };
  // With 300 seconds to live, this answer is not kept out of the cache for want of a lifetime.
  auto txt = [](const Msg& q) -> Result<Msg> {
    auto m = testing_support::Reply(q, {}, 0);
    auto rr = parseRR("_acme-challenge.a.test. 300 IN TXT \"token\"");
    ldns_pkt_push_rr(m.Raw(), LDNS_SECTION_ANSWER, rr);
    return m;
  };
  // No record at all, hence no TTL from which a lifetime could be taken.
  auto empty = [](const Msg& q) -> Result<Msg> { return testing_support::Reply(q, {}, 0); };
  const Case cases[] = {
      {"_acme-challenge.a.test", TypeTXT, txt, false},
      {"empty.test", dnsclient::TypeA, empty, false},
      {"nx.test", dnsclient::TypeA, soa, true},  // a negative answer lives as long as its SOA
  };
  // The names differ, so no case can hit an entry of an earlier one, and the frozen clock lets
  // nothing expire between the two questions.
  for (const auto& c : cases) {
    main->Set(c.answer);
    // The fake counts across all cases, so each is measured from its own starting point.
    const int before = main->Calls();
    auto q = Query(c.name, c.type);
    ASSERT_TRUE(ask(r, q)) << c.name;
    ASSERT_TRUE(ask(r, q)) << c.name;
    // Two identical questions cost one call when the first answer was kept, and two when it was
    // not.
    EXPECT_EQ(main->Calls() - before, c.cached ? 1 : 2) << c.name;
  }
}

TEST(ResolverFlight, ConcurrentQuestionsShareOneExchange) {
  Upstreams up;
  auto main = up.Add("main");
  main->AnswerA({"10.0.0.1"}, 60);
  common::task::Event gate;
  // Keeps the first exchange open until the gate is set, which gives the second caller time to
  // join it.
  main->Hold(gate);
  ResolverConfig cfg;
  cfg.Main = servers({"main"});
  auto r = NewResolver(cfg, up.Tune());
  auto q = Query("a.test", dnsclient::TypeA);
  // A real thread is needed since ask() blocks. A deferred future would not start before get(),
  // and the wait for two callers below could not succeed.
  auto first = std::async(std::launch::async, [&] { return ask(r, q); });
  auto second = std::async(std::launch::async, [&] { return ask(r, q); });
  // Opening the gate before both callers wait could let the second find the cached answer; the
  // count would still be 1 without proving any merging.
  ASSERT_TRUE(Eventually([&] { return main->Calls() == 1 && r->Waiting(q) == 2; }));
  gate.Set();
  auto a = first.get(), b = second.get();
  ASSERT_TRUE(a && b);
  EXPECT_EQ(main->Calls(), 1);
  // Different packets with equal contents: each caller owns its copy and may change it without
  // touching the other's.
  EXPECT_NE(a->Raw(), b->Raw());
  EXPECT_EQ(AnswerTexts(*a), AnswerTexts(*b));
}

TEST(ResolverFlight, LoneFailureIsRepeatedOnceSharedFailureIsNot) {
  Upstreams up;
  auto main = up.Add("main");
  main->FailWith(Error("boom"));
  ResolverConfig cfg;
  cfg.Main = servers({"main"});
  auto r = NewResolver(cfg, up.Tune());

  auto lone = ask(r, Query("lone.test", dnsclient::TypeA));
  ASSERT_FALSE(lone);
  // The error equals ErrAllFailed although its message also names the client and the cause, so
  // callers can test for the kind of failure without parsing text.
  EXPECT_EQ(lone.error(), ErrAllFailed);
  EXPECT_EQ(lone.error().Message(), "all DNS requests failed: fake://main: boom");
  // The first call is the question itself, the second its background repeat.
  ASSERT_TRUE(Eventually([&] { return main->Calls() == 2 && r->InFlight() == 0; }));
  // The absence of a third call cannot be waited for, so a short pause gives one the chance to
  // show up.
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(main->Calls(), 2);

  common::task::Event gate;
  main->Hold(gate);
  auto q = Query("shared.test", dnsclient::TypeA);
  auto a = std::async(std::launch::async, [&] { return ask(r, q); });
  auto b = std::async(std::launch::async, [&] { return ask(r, q); });
  // Two calls are left over from the lone failure, so the third is the exchange both callers
  // share.
  ASSERT_TRUE(Eventually([&] { return main->Calls() == 3 && r->Waiting(q) == 2; }));
  gate.Set();
  EXPECT_FALSE(a.get());
  EXPECT_FALSE(b.get());
  std::this_thread::sleep_for(50ms);
  // A fourth call would mean that the shared failure had been repeated.
  EXPECT_EQ(main->Calls(), 3);
}

TEST(ResolverFlight, CallerDeadlineLeavesTheFlightRunning) {
  Upstreams up;
  auto main = up.Add("main");
  main->AnswerA({"10.0.0.1"}, 60);
  // Lies between the caller's 20 ms and the 2 s that Tune() sets as Timeout, so the caller gives
  // up first while the upstream still answers in time.
  main->SetDelay(1000ms);
  ResolverConfig cfg;
  cfg.Main = servers({"main"});
  auto r = NewResolver(cfg, up.Tune());
  auto q = Query("slow.test", dnsclient::TypeA);
  // The resolver and the question are passed as parameters because a coroutine keeps those in its
  // own frame; captures would live in the lambda object instead.
  auto res = RunSync([](DNSResolverPtr r, Msg q) -> Task<Result<Msg>> {
    auto [ctx, cancel] = Context::WithTimeout(Context::Background(), 20ms);
    auto out = co_await r->ExchangeContext(ctx, std::move(q));
    cancel();
    co_return out;
  }(r, q.Clone()));
  ASSERT_FALSE(res);
  EXPECT_EQ(res.error(), common::errors::ErrDeadlineExceeded);
  // The flight went on and filled the cache.
  ASSERT_TRUE(Eventually([&] { return r->InFlight() == 0; }));
  auto later = ask(r, q);
  ASSERT_TRUE(later);
  // No second call: the later question was served from what the abandoned exchange had stored.
  EXPECT_EQ(main->Calls(), 1);
}

// Empty mainIPs stand for a reply without addresses. Because the fallback in this test fails,
// wantFallback also tells whether the whole question fails.
struct FallbackCase {
  std::string name;
  std::vector<std::string> mainIPs;
  bool wantFallback;
};

TEST(ResolverFallback, UntrustedAnswersGoToFallback) {
  Upstreams up;
  auto main = up.Add("main");
  auto fb = up.Add("fallback");
  // With a failing fallback, a successful result can only be the main server's answer.
  fb->FailWith(Error("fallback down"));
  ResolverConfig cfg;
  cfg.Main = servers({"main"});
  cfg.Fallback = servers({"fallback"});
  // No country database here: every public address has no country, so it is not "CN".
  cfg.FallbackFilter.GeoIP = true;
  cfg.FallbackFilter.GeoIPCode = "CN";
  auto r = NewResolver(cfg, up.Tune());

  const FallbackCase cases[] = {
      {"public.test", {"8.8.8.8"}, true},        // even though the fallback fails
      {"private.test", {"192.168.1.1"}, false},  // RFC 1918 is exempt
      {"loopback.test", {"127.0.0.1"}, true},    // loopback is not private
      {"noaddr.test", {}, true},                 // an answer without addresses
  };
  for (const auto& c : cases) {
    main->AnswerA(c.mainIPs, 60);
    const int fbBefore = fb->Calls();
    auto res = ask(r, Query(c.name, dnsclient::TypeA));
    // The failed answer is asked once more in the background; the count may include it.
    EXPECT_EQ(fb->Calls() > fbBefore, c.wantFallback) << c.name;
    EXPECT_EQ(!res, c.wantFallback) << c.name;
    // A background repeat still running here would raise the fallback count of the next case, and
    // private.test expects no such call.
    ASSERT_TRUE(Eventually([&] { return r->InFlight() == 0; }));
  }
}

TEST(ResolverFallback, DomainFilterAndPolicyChooseTheServers) {
  Upstreams up;
  auto main = up.Add("main");
  auto fb = up.Add("fallback");
  auto pol = up.Add("policy");
  for (auto& [name, f] : up.byAddr) f->AnswerA({"192.168.0.9"}, 60);
  ResolverConfig cfg;
  cfg.Main = servers({"main"});
  cfg.Fallback = servers({"fallback"});
  cfg.FallbackFilter.Domain = {"+.blocked.test"};
  cfg.FallbackFilter.IPCIDR = {common::nnip::Prefix{*common::net::ParseIP("192.168.0.0"), 16}};
  cfg.NameServerPolicy = {{"+.corp.test", servers({"policy"})}};
  auto r = NewResolver(cfg, up.Tune());

  struct Case {
    std::string name;
    uint16_t type;
    FakeDNSClient* want;
  };
  const Case cases[] = {
      {"www.blocked.test", dnsclient::TypeA, fb.get()},  // only the fallback is asked
      {"x.corp.test", dnsclient::TypeA, pol.get()},      // policy wins before any fallback logic
      {"x.corp.test", TypeMX, pol.get()},                // also for other questions
      {"plain.test", TypeMX, main.get()},                // non-address questions: main only
  };
  for (const auto& c : cases) {
    std::map<FakeDNSClient*, int> before;
    // Every fake is counted, not just the wanted one, so an extra question to another server fails
    // the case too.
    for (auto& [n, f] : up.byAddr) before[f.get()] = f->Calls();
    ASSERT_TRUE(ask(r, Query(c.name, c.type))) << c.name;
    for (auto& [n, f] : up.byAddr) {
      EXPECT_EQ(f->Calls() - before[f.get()], f.get() == c.want ? 1 : 0) << c.name << " " << n;
    }
  }
  // An IPCIDR match sends an answer of the main servers on to the fallback.
  const int mainBefore = main->Calls(), fbBefore = fb->Calls();
  ASSERT_TRUE(ask(r, Query("cidr.test", dnsclient::TypeA)));
  EXPECT_EQ(main->Calls() - mainBefore, 1);
  EXPECT_EQ(fb->Calls() - fbBefore, 1);
}

TEST(ResolverLookup, LiteralsAndFamilies) {
  Upstreams up;
  auto main = up.Add("main");
  ResolverConfig cfg;
  cfg.Main = servers({"main"});
  auto r = NewResolver(cfg, up.Tune());
  auto v6 = RunSync(r->LookupIPv4(Context::Background(), "::1"));
  ASSERT_FALSE(v6);
  EXPECT_EQ(v6.error(), resolver::ErrIPVersion);
  auto v4 = RunSync(r->LookupIPv4(Context::Background(), "10.0.0.1"));
  ASSERT_TRUE(v4);
  EXPECT_EQ(v4->at(0).to_string(), "10.0.0.1");
  // Both literals, the accepted one and the one of the wrong family, were settled without asking
  // upstream.
  EXPECT_EQ(main->Calls(), 0);
}

TEST(ResolverLookup, SlowAAAAIsLeftOut) {
  Upstreams up;
  auto main = up.Add("main");
  // Atomic because the test thread changes it between cases while a late AAAA exchange of an
  // earlier case may still be running the handler.
  std::atomic<bool> aFails{false};
  main->Set([&aFails](const Msg& q) -> Result<Msg> {
    // Checked before aFails, so that flag affects A questions alone.
    if (QuestionType(q) == dnsclient::TypeAAAA) return testing_support::Reply(q, {"fd00::1"}, 60);
    if (aFails) return Fail(Error("no A here"));
    return testing_support::Reply(q, {"10.0.0.1"}, 60);
  });
  ResolverConfig cfg;
  cfg.Main = servers({"main"});
  auto tune = up.Tune();
  tune.AAAAWait = 200ms;  // generous for the answer that is on time, even on a loaded machine
  auto r = NewResolver(cfg, tune);

  struct Case {
    std::string host;
    std::chrono::milliseconds aaaaDelay;
    bool aFails;
    std::string want;  // addresses joined by blanks, or the error text
  };
  // Each case has its own host, so neither a cached answer nor a slow AAAA from an earlier case
  // can serve a later one.
  const Case cases[] = {
      {"both.test", 0ms, false, "10.0.0.1 fd00::1"},
      {"slow6.test", 1500ms, false, "10.0.0.1"},
      // A failed and AAAA is late: the A error, never an empty list without one.
      {"late.test", 1500ms, true, "all DNS requests failed: fake://main: no A here"},
      {"v6only.test", 0ms, true, "fd00::1"},
  };
  for (const auto& c : cases) {
    // Only AAAA questions are delayed. With a wait of 200 ms, 0 ms is on time and 1500 ms is far
    // too late.
    main->SetDelay(c.aaaaDelay, dnsclient::TypeAAAA);
    aFails = c.aFails;
    auto got = RunSync(r->LookupIP(Context::Background(), c.host));
    // Stays empty if the lookup returns an empty list without an error, which matches no expected
    // text and so fails the case.
    std::string text;
    if (!got) {
      text = got.error().Message();
    } else {
      for (const auto& ip : *got) text += (text.empty() ? "" : " ") + ip.to_string();
    }
    EXPECT_EQ(text, c.want) << c.host;
  }
}

TEST(ResolverProxyServer, SharesTheCache) {
  Upstreams up;
  auto main = up.Add("main");
  auto ps = up.Add("proxy-dns");
  // The two servers give different addresses, so a result shows which of them filled the cache.
  main->AnswerA({"10.0.0.1"}, 60);
  ps->AnswerA({"10.0.0.2"}, 60);
  ResolverConfig cfg;
  cfg.Main = servers({"main"});
  cfg.ProxyServer = servers({"proxy-dns"});
  auto r = NewResolver(cfg, up.Tune());
  auto p = NewProxyServerHostResolver(r);
  // True because the proxy-server list has become the main list of this resolver.
  EXPECT_TRUE(p->HasProxyServer());

  auto viaProxy = RunSync(p->LookupIPv4(Context::Background(), "server.test"));
  ASSERT_TRUE(viaProxy);
  auto viaMain = RunSync(r->LookupIPv4(Context::Background(), "server.test"));
  ASSERT_TRUE(viaMain);
  EXPECT_EQ(viaMain->at(0).to_string(), "10.0.0.2");
  EXPECT_EQ(main->Calls(), 0);
  auto other = RunSync(r->LookupIPv4(Context::Background(), "other.test"));
  auto otherProxy = RunSync(p->LookupIPv4(Context::Background(), "other.test"));
  ASSERT_TRUE(other && otherProxy);
  EXPECT_EQ(otherProxy->at(0).to_string(), "10.0.0.1");
  // The one call was for server.test; other.test did not reach the proxy-server upstream.
  EXPECT_EQ(ps->Calls(), 1);
}

}  // namespace
}  // namespace core::dns
