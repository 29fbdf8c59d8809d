/*
 * Runs the update job with the real download and write functions against a local HTTP server and
 * temporary folders, while recording callbacks stand in for the tray. The first test calls the job
 * directly and checks what each run reports; the second lets CronTask repeat it and checks that
 * the totals agree with the number of runs.
 */
#include "controller/cron.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include "profile/name.hpp"
#include "profile/subscription.hpp"
#include "profile/write.hpp"
#include "testing/http_server.hpp"
#include "testing/testing.hpp"

namespace tray::controller {
namespace {

using namespace std::chrono_literals;

const std::string kBody = "proxies: []\nproxy-groups: []\nrules: []\n";

// With CronTask the callbacks run on its thread while the test reads from its own, hence the
// mutex.
struct Recorder {
  std::mutex mu;
  std::vector<std::pair<std::string, bool>> applied;
  std::vector<std::string> notices;
  std::vector<CronResult> runs;
};

// dir and rec are captured by reference and must outlive the returned environment; current is
// copied.
CronEnv envFor(const testing_support::TempDir& dir, Recorder& rec, std::string current) {
  CronEnv env;
  env.profileDir = dir.Path();
  env.getProfile = [current] { return current; };
  env.updateConfig = [&dir](const std::string& name, const std::string& url) {
    auto body = profile::FetchSubscription(url);
    auto path = profile::ProfilePathIn(dir.Path(), name);
    // The && chain stops at the first failure, so a failed download leaves the old file in place.
    // The header line is written back with the new body; without it the next run would find no URL
    // to update.
    return body && path && profile::WriteProfile(*path, profile::HeaderLine(url) + *body).has_value();
  };
  env.applyConfig = [&rec](const std::string& name, bool refresh) {
    std::lock_guard lock(rec.mu);
    rec.applied.emplace_back(name, refresh);
    return true;
  };
  env.finished = [&rec](int ok, int failed) {
    std::lock_guard lock(rec.mu);
    rec.runs.push_back({ok, failed});
  };
  env.notice = [&rec](const std::string& line) {
    std::lock_guard lock(rec.mu);
    rec.notices.push_back(line);
  };
  return env;
}

// One run: only profiles with a header URL are downloaded; the profile in use is re-applied as
// a refresh after a successful update only; empty files are skipped with a notice wherever they
// stand, and the run goes on.
TEST(CronUpdate, UpdatesRecordedSubscriptionsAndSkipsEmptyFilesWithANotice) {
  testing_support::HttpServer server;
  server.Route("/a", 200, kBody);
  server.Route("/c", 200, kBody);
  testing_support::TempDir dir;
  // The two empty files stand before and after the subscribed ones in name order, so the run has
  // to get past one at each end.
  dir.Write("0empty.yaml", "");
  dir.Write("a.yaml", "# Vorla.Tiko : " + server.Url("/a") + "\nold: 1\n");
  dir.Write("b.yaml", "local: 1\n");
  dir.Write("c.yaml", "# Vorla.Tiko : " + server.Url("/c") + "\nold: 1\n");
  // No route exists for /gone, which makes d the one failure of each run.
  dir.Write("d.yaml", "# Vorla.Tiko : " + server.Url("/gone") + "\nold: 1\n");
  dir.Write("m.yaml", "");
  struct Case {
    std::string current;
    std::vector<std::pair<std::string, bool>> applied;
  };
  // Profile a is current and updated, so it is re-applied; d is current but its download fails; b
  // is current but records no URL.
  for (const auto& c : {Case{"a", {{"a", true}}}, Case{"d", {}}, Case{"b", {}}}) {
    SCOPED_TRACE(c.current);
    Recorder rec;
    auto r = cronUpdateJob(envFor(dir, rec, c.current));
    EXPECT_EQ(r.successes, 2);
    EXPECT_EQ(r.failures, 1);
    EXPECT_EQ(rec.applied, c.applied);
    ASSERT_EQ(rec.notices.size(), 2u);
    EXPECT_NE(rec.notices[0].find("0empty.yaml"), std::string::npos);
    EXPECT_NE(rec.notices[1].find("m.yaml"), std::string::npos);
    ASSERT_EQ(rec.runs.size(), 1u);
  }
  // Three cases make one run each over the same folder, so three hits mean one request per run,
  // with no retry for the failing URL either.
  EXPECT_EQ(server.Hits("/a"), 3);
  EXPECT_EQ(server.Hits("/gone"), 3);

  // Without any recorded subscription nothing is downloaded and nothing fails.
  testing_support::TempDir plain;
  plain.Write("p.yaml", "local: 1\n");
  Recorder rec;
  auto r = cronUpdateJob(envFor(plain, rec, "p"));
  EXPECT_EQ(r.successes + r.failures, 0);
  // The report is sent even when there was nothing to download.
  ASSERT_EQ(rec.runs.size(), 1u);
}

// The schedule runs once per period, keeps going after runs that skipped files, and stops with
// its owner.
TEST(CronUpdate, RunsEveryPeriodUntilDestroyed) {
  testing_support::HttpServer server;
  server.Route("/a", 200, kBody);
  testing_support::TempDir dir;
  dir.Write("a.yaml", "# Vorla.Tiko : " + server.Url("/a") + "\nold: 1\n");
  dir.Write("broken.yaml", "");
  Recorder rec;
  {
    // The inner scope destroys the task, which joins its thread, before the checks below; no run
    // can then change the counts.
    CronTask cron(50ms, envFor(dir, rec, ""));
    // Waits up to 400 times 25 ms, ten seconds in all, and leaves as soon as three runs are
    // recorded.
    for (int i = 0; i < 400; ++i) {
      {
        std::lock_guard lock(rec.mu);
        if (rec.runs.size() >= 3) break;
      }
      std::this_thread::sleep_for(25ms);
    }
  }
  std::lock_guard lock(rec.mu);
  ASSERT_GE(rec.runs.size(), 3u);
  const size_t after = rec.runs.size();
  for (const auto& run : rec.runs) EXPECT_EQ(run.successes, 1);
  // Each run skips broken.yaml once and downloads a.yaml once, so notices, hits and runs must be
  // equal.
  EXPECT_EQ(rec.notices.size(), after);
  EXPECT_EQ(server.Hits("/a"), static_cast<int>(after));
}

}  // namespace
}  // namespace tray::controller
