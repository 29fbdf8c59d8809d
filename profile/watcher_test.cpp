#include "profile/watcher.hpp"

#include <sys/stat.h>

#include <cstdio>
#include <fstream>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "testing/testing.hpp"

namespace tray::profile {
namespace {

using common::FileEvent;
using namespace std::chrono_literals;

// What a watcher delivered, with the time of each delivery.
struct Seen {
  std::mutex mu;
  std::vector<std::pair<FileEvent, std::chrono::steady_clock::time_point>> events;

  DeliverFunc Func() {
    return [this](const FileEvent& ev) {
      std::lock_guard lock(mu);
      events.emplace_back(ev, std::chrono::steady_clock::now());
    };
  }
  size_t Count() {
    std::lock_guard lock(mu);
    return events.size();
  }
  // Waits for n deliveries, then a while longer so that a surplus one would show.
  bool WaitFor(size_t n) {
    for (int i = 0; i < 500 && Count() < n; ++i) std::this_thread::sleep_for(10ms);
    std::this_thread::sleep_for(400ms);
    return Count() == n;
  }
};

void writeFile(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::app);
  out << text;
}

TEST(Watcher, BurstOfWritesIsOneChangeAfterTheDelay) {
  testing_support::TempDir dir;
  Seen seen;
  Watcher w(dir.Path(), seen.Func());
  ASSERT_TRUE(w.Watching());
  const auto start = std::chrono::steady_clock::now();
  // An editor writing in several steps.
  for (int i = 0; i < 5; ++i) writeFile(dir.Join("a.yaml"), "line\n");
  ASSERT_TRUE(seen.WaitFor(1)) << seen.Count();
  EXPECT_EQ(seen.events[0].first.Name, dir.Join("a.yaml"));
  // Created, then written: the creation alone is no change, so the first counted event is
  // the write.
  EXPECT_TRUE(seen.events[0].first.Has(FileEvent::Write));
  EXPECT_GE(seen.events[0].second - start, 100ms);

  // Once delivered, a new write is a new change.
  writeFile(dir.Join("a.yaml"), "more\n");
  EXPECT_TRUE(seen.WaitFor(2));
}

TEST(Watcher, MovesRemovalsAndAttributeChanges) {
  testing_support::TempDir dir;
  dir.Write("outside.yaml", "x: 1\n");
  ASSERT_EQ(::mkdir(dir.Join("p").c_str(), 0700), 0);
  dir.Write("p/old.yaml", "x: 1\n");
  Seen seen;
  Watcher w(dir.Join("p"), seen.Func());
  ASSERT_TRUE(w.Watching());

  ASSERT_EQ(::chmod(dir.Join("p/old.yaml").c_str(), 0644), 0);  // attributes alone: nothing
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(seen.Count(), 0u);

  // A file moved in counts as written.
  ASSERT_EQ(std::rename(dir.Join("outside.yaml").c_str(), dir.Join("p/new.yaml").c_str()), 0);
  ASSERT_TRUE(seen.WaitFor(1));
  EXPECT_EQ(seen.events[0].first.Name, dir.Join("p/new.yaml"));
  EXPECT_EQ(seen.events[0].first.Ops, FileEvent::Write);

  ASSERT_EQ(std::rename(dir.Join("p/old.yaml").c_str(), dir.Join("moved.yaml").c_str()), 0);
  ASSERT_TRUE(seen.WaitFor(2));
  EXPECT_EQ(seen.events[1].first.Name, dir.Join("p/old.yaml"));
  EXPECT_EQ(seen.events[1].first.Ops, FileEvent::Rename);

  ASSERT_EQ(std::remove(dir.Join("p/new.yaml").c_str()), 0);
  ASSERT_TRUE(seen.WaitFor(3));
  EXPECT_EQ(seen.events[2].first.Ops, FileEvent::Remove);
}

TEST(Watcher, MissingDirectoryWatchesNothing) {
  testing_support::TempDir dir;
  Seen seen;
  Watcher w(dir.Join("absent"), seen.Func());
  EXPECT_FALSE(w.Watching());
}

TEST(Debouncer, EventsDuringTheDeliveryJoinIt) {
  std::atomic<int> calls{0};
  std::atomic<bool> inside{false};
  Debouncer d(20ms, [&](const FileEvent&) {
    inside = true;
    ++calls;
    std::this_thread::sleep_for(200ms);
    inside = false;
  });
  d.Add({"/p/a.yaml", FileEvent::Write});
  for (int i = 0; i < 200 && !inside; ++i) std::this_thread::sleep_for(5ms);
  ASSERT_TRUE(inside);
  d.Add({"/p/a.yaml", FileEvent::Write});   // while the receiver runs: part of the same change
  d.Add({"/p/b.yaml", FileEvent::Remove});  // another file: a change of its own
  std::this_thread::sleep_for(600ms);
  EXPECT_EQ(calls, 2);
}

}  // namespace
}  // namespace tray::profile
