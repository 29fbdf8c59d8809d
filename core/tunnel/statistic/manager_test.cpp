/*
 * Checks the manager's totals, rates and registry together with the trackers that feed them. Most
 * tests wrap one end of an in-memory pipe in a TCP tracker, move bytes or close it, and then read
 * the result from a snapshot, from the rates or from the tracker's JSON. Each test has a manager
 * of its own and calls Tick by hand, so the rates depend on no timer and no counts carry over
 * between tests.
 */
#include "core/tunnel/statistic/manager.hpp"

#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/adapter/outbound/base.hpp"
#include "core/adapter/outbound/direct.hpp"
#include "core/common/net/pipe.hpp"
#include "core/common/task/runtime.hpp"
#include "core/rules/parser.hpp"
#include "core/tunnel/statistic/tracker.hpp"

namespace core::tunnel::statistic {
namespace {

using core::common::task::RunSync;
namespace net = core::common::net;

// The tracker wraps one pipe end; peer is the other and plays the remote side.
struct Pair {
  std::shared_ptr<tcpTracker> tracker;
  net::ConnPtr peer;
};

// Creating the tracker already joins it to m, which must stay alive while the tracker is used
// because Close goes back to it. A non-zero up seeds the tracker's own upload count.
Pair tracked(Manager& m, const constant::RulePtr& rule = nullptr, int64_t up = 0) {
  auto [a, b] = net::Pipe();
  auto direct = adapter::outbound::NewDirect();
  auto meta = std::make_shared<constant::Metadata>();
  meta->Host = "example.test";
  meta->DstPort = "443";
  return {NewTCPTracker(adapter::outbound::NewConn(a, *direct), m, meta, rule, up, 0), b};
}

TEST(Statistic, RatesGoFromTheTickToZeroWhileTotalsStay) {
  Manager m;
  auto p = tracked(m);
  const std::string chunk(1000, 'x');
  auto toRemote = std::span(reinterpret_cast<const uint8_t*>(chunk.data()), chunk.size());
  // 1,000 bytes each way inside one tick.
  auto writer = [&]() -> Task<void> {
    // The write is awaited before the peer starts reading, so the pipe has to take all 1,000 bytes
    // with no reader waiting.
    auto w = co_await p.tracker->Write(toRemote);
    EXPECT_TRUE(w);
    std::vector<uint8_t> got(1000);
    EXPECT_TRUE(co_await net::ReadFull(*p.peer, got));
    EXPECT_TRUE(co_await p.peer->Write(got));
    std::vector<uint8_t> back(1000);
    EXPECT_TRUE(co_await net::ReadFull(*p.tracker, back));
  };
  RunSync(writer());
  EXPECT_EQ(m.Now(), (std::pair<int64_t, int64_t>{0, 0}));  // nothing before the tick
  m.Tick();
  EXPECT_EQ(m.Now(), (std::pair<int64_t, int64_t>{1000, 1000}));
  // No bytes came since the last tick, so the rate is 1000 - 1000 = 0 while the totals keep their
  // 1,000.
  m.Tick();
  EXPECT_EQ(m.Now(), (std::pair<int64_t, int64_t>{0, 0}));
  auto snap = m.Snapshot();
  EXPECT_EQ(snap.UploadTotal, 1000);
  EXPECT_EQ(snap.DownloadTotal, 1000);
  ASSERT_EQ(snap.Connections.size(), 1u);
  auto json = snap.Connections[0]->MarshalJSON();
  EXPECT_EQ(json["upload"], 1000);
  EXPECT_EQ(json["download"], 1000);
}

TEST(Statistic, TrafficFromManyThreadsAtOnceIsAllCounted) {
  // More threads than the counters have slots, so that some share one.
  Manager m;
  constexpr int kThreads = 40, kAdds = 5000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&m, t] {
      for (int i = 0; i < kAdds; ++i) {
        m.PushUploaded(t + 1);
        m.PushDownloaded(1);
      }
    });
  }
  for (auto& t : threads) t.join();
  // Thread t adds t + 1 each time, so the uploads come to 5,000 * (1 + ... + 40) = 5,000 * 820 =
  // 4,100,000 and the downloads to 5,000 * 40 = 200,000. Uneven amounts make a mix-up of the two
  // counters show.
  const int64_t up = int64_t{kAdds} * kThreads * (kThreads + 1) / 2, down = int64_t{kAdds} * kThreads;
  m.Tick();
  EXPECT_EQ(m.Now(), (std::pair<int64_t, int64_t>{up, down}));
  auto snap = m.Snapshot();
  EXPECT_EQ(snap.UploadTotal, up);
  EXPECT_EQ(snap.DownloadTotal, down);
  m.PushUploaded(7);
  m.Tick();
  EXPECT_EQ(m.Now(), (std::pair<int64_t, int64_t>{7, 0}));
}

TEST(Statistic, SnapshotAndTrackerJSON) {
  Manager m;
  auto empty = m.Snapshot().MarshalJSON();
  ASSERT_TRUE(empty["connections"].is_array());
  EXPECT_TRUE(empty["connections"].as_array().empty());
  std::vector<std::string> keys;
  for (const auto& kv : empty) keys.emplace_back(kv.key());
  // A boost::json::object iterates in insertion order, so this pins the order in which MarshalJSON
  // sets its keys.
  EXPECT_EQ(keys, (std::vector<std::string>{"downloadTotal", "uploadTotal", "connections"}));

  auto rule = *rules::ParseRule("DOMAIN-SUFFIX", "example.test", "DIRECT", {}, nullptr);
  auto withRule = tracked(m, rule, 517);
  auto plain = tracked(m);
  auto json = withRule.tracker->MarshalJSON();
  keys.clear();
  for (const auto& kv : json) keys.emplace_back(kv.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "metadata", "upload", "download", "start", "chains", "rule",
                                            "rulePayload"}));
  // A UUID's text is 32 hex digits and 4 hyphens.
  EXPECT_EQ(json["id"].as_string().size(), 36u);
  EXPECT_EQ(json["upload"], 517);  // the handshake bytes count in the tracker only
  EXPECT_EQ(m.Snapshot().UploadTotal, 0);
  EXPECT_EQ(json["rule"], "DomainSuffix");
  EXPECT_EQ(json["rulePayload"], "example.test");
  EXPECT_EQ(json["chains"].as_array(), (boost::json::array{"DIRECT"}));
  EXPECT_EQ(json["metadata"].as_object().at("host"), "example.test");
  EXPECT_TRUE(json["start"].as_string().ends_with("Z"));
  auto plainJson = plain.tracker->MarshalJSON();
  // Without a rule both keys are still there, as empty strings rather than null.
  EXPECT_EQ(plainJson["rule"], "");
  EXPECT_EQ(plainJson["rulePayload"], "");
  EXPECT_EQ(m.Snapshot().Connections.size(), 2u);

  // Closing leaves the registry; closing again removes nothing more.
  EXPECT_NE(m.Get(withRule.tracker->ID()), nullptr);
  (void)withRule.tracker->Close();
  (void)withRule.tracker->Close();
  EXPECT_EQ(m.Get(withRule.tracker->ID()), nullptr);
  EXPECT_EQ(m.Snapshot().Connections.size(), 1u);
}

TEST(Statistic, AFailedWriteCountsNothing) {
  Manager m;
  auto p = tracked(m);
  (void)p.peer->Close();
  (void)p.tracker->Close();
  const uint8_t b[100] = {};
  // The peer and the tracker are both closed by now, so the write fails and neither the manager's
  // total nor the tracker's own may move.
  EXPECT_FALSE(RunSync(p.tracker->Write(b)));
  EXPECT_EQ(m.Snapshot().UploadTotal, 0);
  EXPECT_EQ(p.tracker->Info().UploadTotal.load(), 0);
}

}  // namespace
}  // namespace core::tunnel::statistic
