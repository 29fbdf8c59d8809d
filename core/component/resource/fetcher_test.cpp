/*
 * Tests the fetcher's first load, updates and pull loop against real files in a temporary home
 * directory. Most tests script what the vehicle returns, count parser calls and move a fake clock
 * by hand, so file ages and refresh times are exact; the last ones use the real file and HTTP
 * vehicles. A typical test prepares the disk copy and its time, runs Initial or Update to the end,
 * then compares the returned content, the copy on disk and UpdatedAt. Where the pull loop is
 * involved, the test waits for it to sleep before moving the clock.
 */
#include "core/component/resource/fetcher.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <deque>
#include <filesystem>
#include <fstream>
#include <memory>
#include <thread>
#include <vector>

#include "core/common/clock/clock.hpp"
#include "core/common/task/event.hpp"
#include "core/component/http/inner.hpp"
#include "core/component/resource/files.hpp"
#include "core/component/resource/vehicle.hpp"
#include "core/constant/path.hpp"
#include "testing/http_server.hpp"
#include "testing/log_capture.hpp"
#include "testing/testing.hpp"

namespace core::component::resource {
namespace {

namespace task = common::task;
namespace clock = common::clock;
using namespace std::chrono_literals;
using Bytes = std::vector<uint8_t>;

Bytes bytes(std::string_view s) { return Bytes(s.begin(), s.end()); }
std::string text(const Bytes& b) { return std::string(b.begin(), b.end()); }

// A vehicle that hands out scripted reads (the last one again once the script runs out) and
// counts them; it reports itself as HTTP so that its copies are written.
class ScriptVehicle final : public provider::Vehicle {
 public:
  ScriptVehicle(std::string path, std::deque<Result<Bytes>> script)
      : path_(std::move(path)), script_(std::move(script)) {}
  std::string Path() const override { return path_; }
  provider::VehicleType Type() const override { return provider::VehicleType::HTTP; }
  // The in-flight counter goes up on entry and down on exit, so its maximum exceeds 1 only when
  // two reads overlap.
  Task<Result<Bytes>> Read() override {
    int now = ++inFlight_;
    maxInFlight_ = std::max(maxInFlight_.load(), now);
    ++reads_;
    // The delay comes before the script's mutex is taken, so no lock is held while the coroutine
    // is suspended.
    if (delay_ > task::Duration::zero()) (void)co_await task::Sleep(task::Context::Background(), delay_);
    Result<Bytes> r = Fail("no script");
    {
      std::lock_guard l(mu_);
      if (!script_.empty()) {
        r = script_.front();
        // The last entry is never removed, which is why a one-entry script can serve any number of
        // reads.
        if (script_.size() > 1) script_.pop_front();
      }
    }
    --inFlight_;
    co_return r;
  }
  // Replaces the whole script, including the entry being repeated. The mutex is needed because a
  // pull loop may be reading on another thread.
  void Then(std::deque<Result<Bytes>> script) {
    std::lock_guard l(mu_);
    script_ = std::move(script);
  }
  int Reads() const { return reads_; }
  int MaxInFlight() const { return maxInFlight_; }
  void SetDelay(task::Duration d) { delay_ = d; }

 private:
  std::string path_;
  std::mutex mu_;
  std::deque<Result<Bytes>> script_;
  std::atomic<int> reads_{0}, inFlight_{0}, maxInFlight_{0};
  task::Duration delay_{0};
};

// Content "ok..." parses (to its text); anything else is "bad content". Counts its calls.
struct CountingParser {
  // Shared because the fetcher keeps its own parser, which may outlive this struct, while the test
  // goes on reading the same counter.
  std::shared_ptr<std::atomic<int>> calls = std::make_shared<std::atomic<int>>(0);
  Fetcher<std::string>::Parser fn() const {
    auto c = calls;
    return [c](std::span<const uint8_t> b) -> Result<std::string> {
      ++*c;
      std::string s(b.begin(), b.end());
      if (!s.starts_with("ok")) return Fail("bad content");
      return s;
    };
  }
};

// A fake clock that outlives its test: a fetcher's pull loop on an io thread may still be reading
// the process clock (this one, until the test ends) while the test tears down.
clock::FakeClock& keptClock() {
  // The vector is never freed, so the clocks last until the process ends. Holding them by pointer
  // keeps earlier references valid when the vector grows.
  static auto* kept = new std::vector<std::unique_ptr<clock::FakeClock>>;
  kept->push_back(std::make_unique<clock::FakeClock>());
  return *kept->back();
}

struct FetcherTest : ::testing::Test {
  testing_support::TempDir home;
  std::string copy;
  CountingParser parser;
  clock::FakeClock& fake = keptClock();
  // Stays empty in tests that do not call fakeTime; those run on the real clock.
  std::optional<clock::ScopedClock> useFake;

  void SetUp() override {
    constant::Path.SetHomeDir(home.Path());
    copy = home.Join("providers/p.yaml");
  }
  void fakeTime(clock::WallTime t) {
    // The times are set before the clock is installed, so nobody can read it with values from
    // before.
    fake.Set(clock::TimePoint{}, t);
    useFake.emplace(fake);
  }
  void writeCopy(std::string_view content, clock::WallTime mtime) {
    // The order matters: writing gives the file a new modification time, so the wanted one has to
    // be set afterwards.
    ASSERT_TRUE(safeWrite(copy, bytes(content)));
    ASSERT_TRUE(touch(copy, mtime));
  }
  std::string copyText() const {
    auto b = readFile(copy);
    // A read error comes back in angle brackets, so a failed comparison shows why the copy could
    // not be read.
    return b ? text(*b) : "<" + b.error().Message() + ">";
  }
  std::shared_ptr<Fetcher<std::string>> make(std::shared_ptr<ScriptVehicle> v, task::Duration interval,
                                             Fetcher<std::string>::OnUpdate onUpdate = {}) {
    return Fetcher<std::string>::NewFetcher("p", interval, v, parser.fn(), std::move(onUpdate));
  }
};

// Whole seconds, so a file's modification time can hold the value exactly.
const clock::WallTime kT0 = clock::WallTime(std::chrono::seconds(1700000000));

TEST_F(FetcherTest, AFreshLocalCopyIsUsedWithoutTheNetwork) {
  // The copy is 10 minutes old and the interval is 1h, so it counts as fresh.
  fakeTime(kT0 + 10min);
  writeCopy("ok local", kT0);
  auto v = std::make_shared<ScriptVehicle>(copy, std::deque<Result<Bytes>>{bytes("ok local")});
  auto f = make(v, 1h);
  auto content = task::RunSync(f->Initial());
  ASSERT_TRUE(content) << content.error().Message();
  EXPECT_EQ(*content, "ok local");
  EXPECT_EQ(v->Reads(), 0);
  // Content taken from the copy reports the copy's modification time, not the moment it was
  // loaded.
  EXPECT_EQ(f->UpdatedAt(), kT0);
  EXPECT_EQ(f->VehicleType(), provider::VehicleType::HTTP);

  // The same bytes again: no parse, the copy's time renewed.
  fake.Advance(5min);
  int before = *parser.calls;
  // Initial recorded the digest of the local copy, so even the first Update can recognise the same
  // bytes.
  auto same = task::RunSync(f->Update());
  ASSERT_TRUE(same);
  EXPECT_TRUE(same->second);
  EXPECT_TRUE(same->first.empty());
  EXPECT_EQ(*parser.calls, before) << "unchanged content is not parsed";
  EXPECT_EQ(f->UpdatedAt(), kT0 + 15min);
  EXPECT_EQ(*modTime(copy), kT0 + 15min);
  (void)f->Destroy();
}

TEST_F(FetcherTest, ChangedContentIsParsedAndSavedAndAFailedPullKeepsTheOld) {
  fakeTime(kT0);
  auto v = std::make_shared<ScriptVehicle>(copy, std::deque<Result<Bytes>>{bytes("ok one")});
  // A zero interval starts no pull loop, so this test alone decides when the vehicle is read.
  auto f = make(v, 0s);
  ASSERT_TRUE(task::RunSync(f->Initial()));
  EXPECT_EQ(copyText(), "ok one");
  EXPECT_EQ(f->UpdatedAt(), kT0) << "new bytes from the vehicle count as an update";

  fake.Advance(1h);
  v->Then({bytes("ok two")});
  auto changed = task::RunSync(f->Update());
  ASSERT_TRUE(changed);
  EXPECT_FALSE(changed->second);
  EXPECT_EQ(changed->first, "ok two");
  EXPECT_EQ(copyText(), "ok two");
  EXPECT_EQ(f->UpdatedAt(), kT0 + 1h);

  // Failures of the vehicle and of the parser change nothing.
  fake.Advance(1h);
  v->Then({Fail("connection reset")});
  auto failed = task::RunSync(f->Update());
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Message(), "connection reset");
  // This reply arrives but does not parse. It is rejected after the digest comparison and before
  // the save, so neither the copy nor the recorded digest may change.
  v->Then({bytes("<html>404</html>")});
  auto unparsable = task::RunSync(f->Update());
  ASSERT_FALSE(unparsable);
  EXPECT_EQ(unparsable.error().Message(), "bad content");
  EXPECT_EQ(copyText(), "ok two");
  EXPECT_EQ(f->UpdatedAt(), kT0 + 1h);
  // Had the digest of the rejected page been recorded, these bytes would be reported as changed.
  v->Then({bytes("ok two")});
  auto back = task::RunSync(f->Update());
  ASSERT_TRUE(back);
  EXPECT_TRUE(back->second) << "the digest in use is still the one of \"ok two\"";
}

TEST_F(FetcherTest, AStaleCopyIsRefreshedAndKeptWhenTheDownloadFails) {
  // The copy is 3h old with an interval of 1h, so Initial must try the vehicle before using it.
  fakeTime(kT0 + 3h);
  writeCopy("ok old", kT0);
  {
    testing_support::LogCapture log;
    auto v = std::make_shared<ScriptVehicle>(copy, std::deque<Result<Bytes>>{bytes("ok new")});
    auto f = make(v, 1h);
    auto content = task::RunSync(f->Initial());
    ASSERT_TRUE(content);
    EXPECT_EQ(*content, "ok new");
    EXPECT_EQ(copyText(), "ok new");
    EXPECT_EQ(f->UpdatedAt(), kT0 + 3h) << "the forced download is new content";
    EXPECT_TRUE(log.Contains("[Provider] p not updated for a long time, force refresh"));
  }
  // The forced download has just rewritten the copy; setting its time back makes it stale again
  // for the rounds below.
  ASSERT_TRUE(touch(copy, kT0));
  // One vehicle fails to read and the other delivers bytes that do not parse. Neither round may
  // rewrite the copy, since the second relies on its time still being kT0.
  for (auto failure : {Result<Bytes>(Fail("network is unreachable")), Result<Bytes>(bytes("not ok"))}) {
    auto v = std::make_shared<ScriptVehicle>(copy, std::deque<Result<Bytes>>{failure});
    auto f = make(v, 1h);
    auto content = task::RunSync(f->Initial());
    ASSERT_TRUE(content) << content.error().Message();
    EXPECT_EQ(*content, "ok new") << "the local copy is used";
    EXPECT_EQ(copyText(), "ok new");
    EXPECT_EQ(f->UpdatedAt(), kT0);
  }
}

TEST_F(FetcherTest, ACorruptCopyIsReplacedAndAMissingOneDownloadedIntoANewDirectory) {
  fakeTime(kT0);
  // The copy's time equals the clock's, so it is not stale: the failed parse alone causes the
  // download.
  writeCopy("garbage", kT0);
  auto v = std::make_shared<ScriptVehicle>(copy, std::deque<Result<Bytes>>{bytes("ok repaired")});
  auto content = task::RunSync(make(v, 1h)->Initial());
  ASSERT_TRUE(content);
  EXPECT_EQ(*content, "ok repaired");
  EXPECT_EQ(copyText(), "ok repaired");

  v->Then({Fail("timeout")});
  writeCopy("garbage", kT0);
  auto failed = task::RunSync(make(v, 1h)->Initial());
  ASSERT_FALSE(failed);
  // With both sources unusable, the caller gets the vehicle's error, not the parser's complaint
  // about the copy.
  EXPECT_EQ(failed.error().Message(), "timeout");

  // Neither a nor b exists yet, so the save has to create both directories.
  std::string deep = home.Join("a/b/c.yaml");
  auto fresh = std::make_shared<ScriptVehicle>(deep, std::deque<Result<Bytes>>{bytes("ok fresh")});
  ASSERT_TRUE(task::RunSync(make(fresh, 0s)->Initial()));
  struct stat dir {
  }, file{};
  ASSERT_EQ(::stat(home.Join("a/b").c_str(), &dir), 0);
  ASSERT_EQ(::stat(deep.c_str(), &file), 0);
  // st_mode also carries the file type; the mask leaves just the permission bits.
  EXPECT_EQ(dir.st_mode & 0777, 0755u);
  EXPECT_EQ(file.st_mode & 0777, 0644u);
  std::error_code ec;
  int entries = 0;
  for (auto it = std::filesystem::directory_iterator(home.Join("a/b"), ec); it != std::filesystem::directory_iterator();
       ++it) {
    ++entries;
  }
  EXPECT_EQ(entries, 1) << "no temporary file is left behind";

  // There is no copy on disk, so the bytes come straight from the vehicle and the parser's error
  // is final.
  auto none = std::make_shared<ScriptVehicle>(home.Join("none.yaml"), std::deque<Result<Bytes>>{bytes("nope")});
  auto bad = task::RunSync(make(none, 0s)->Initial());
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), "bad content");
  EXPECT_FALSE(fileExists(home.Join("none.yaml"))) << "content that does not parse is never saved";
}

TEST_F(FetcherTest, UpdatesRunOneAtATime) {
  auto v = std::make_shared<ScriptVehicle>(copy, std::deque<Result<Bytes>>{bytes("ok 1")});
  auto f = make(v, 0s);
  ASSERT_TRUE(task::RunSync(f->Initial()));
  // Set after Initial so that only the updates are slow. 50ms gives four unserialised reads ample
  // time to overlap.
  v->SetDelay(50ms);
  task::WaitGroup wg;
  for (int i = 0; i < 4; ++i) {
    // Counted before the spawn, so the wait below cannot find zero while an update has yet to
    // start.
    wg.Add();
    // The lambda takes its values as parameters and captures nothing: the lambda object is gone
    // once this statement ends, while the coroutine's copies of its parameters live as long as it
    // runs.
    task::Spawn(
        [](std::shared_ptr<Fetcher<std::string>> f, task::WaitGroup wg) -> Task<void> {
          (void)co_await f->Update();
          wg.Done();
        }(f, wg),
        "update");
  }
  wg.WaitBlocking();
  EXPECT_EQ(v->MaxInFlight(), 1);
}

// Polls in real time, not on the test clock: 1000 tries 10ms apart, so it gives up after about ten
// seconds.
bool eventually(const std::function<bool()>& cond) {
  for (int i = 0; i < 1000; ++i) {
    if (cond()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

TEST_F(FetcherTest, ThePullLoopRefreshesUntilDestroyedOrLetGo) {
  // The loop sleeps on the test clock: each round is one move of the clock by an interval.
  fake.DriveSleeps();
  fakeTime(kT0);
  testing_support::LogCapture log;
  auto v = std::make_shared<ScriptVehicle>(copy, std::deque<Result<Bytes>>{bytes("ok a")});
  std::mutex mu;
  std::vector<std::string> applied;
  // The callback runs inside the pull loop, which may be on another thread, so the list needs the
  // mutex.
  auto f = make(v, 1h, [&](std::string c) {
    std::lock_guard l(mu);
    applied.push_back(c);
  });
  ASSERT_TRUE(task::RunSync(f->Initial()));
  // The loop is asleep; the clock passes its time and the loop is asleep again: one refresh ran.
  auto round = [&] {
    if (!fake.WaitForSleepers(1)) return false;
    fake.Advance(1h);
    return fake.WaitForSleepers(1);
  };
  ASSERT_TRUE(round());
  EXPECT_TRUE(log.Contains("[Provider] p's content doesn't change"));
  v->Then({Fail("unreachable")});
  // A failed pull is logged and the loop goes back to sleep; the next round works only because the
  // loop is still alive.
  ASSERT_TRUE(round());
  EXPECT_TRUE(log.Contains("[Provider] p pull error: unreachable"));
  v->Then({bytes("ok b")});
  ASSERT_TRUE(round());
  EXPECT_TRUE(log.Contains("[Provider] p's content update"));
  {
    std::lock_guard l(mu);
    ASSERT_FALSE(applied.empty());
    // The content reaches the callback only when the bytes changed, so the two rounds before this
    // one added nothing.
    EXPECT_EQ(applied.back(), "ok b");
  }
  int reads = v->Reads();
  // One minute short of the next tick, so the loop must stay asleep.
  fake.Advance(59min);
  EXPECT_EQ(v->Reads(), reads) << "nothing before the interval is over";

  (void)f->Destroy();
  ASSERT_TRUE(fake.WaitForSleepers(0)) << "the loop ended";
  fake.Advance(10h);
  EXPECT_EQ(v->Reads(), reads) << "no refresh after Destroy";

  // A fetcher that is let go ends its loop too.
  auto g = make(v, 1h);
  ASSERT_TRUE(task::RunSync(g->Initial()));
  ASSERT_TRUE(fake.WaitForSleepers(1));
  std::weak_ptr<Fetcher<std::string>> weak = g;
  // The loop's tick holds only a weak pointer. This drops the owning one, and the destructor's
  // cancel then ends the sleep.
  g.reset();
  ASSERT_TRUE(fake.WaitForSleepers(0));
  EXPECT_TRUE(eventually([&] { return weak.expired(); })) << "the ended loop let go of the fetcher";
  // Read afresh because the second fetcher shares this vehicle with the first.
  reads = v->Reads();
  fake.Advance(10h);
  EXPECT_EQ(v->Reads(), reads);
}

TEST_F(FetcherTest, AFileProviderTouchesItsUnchangedFile) {
  fakeTime(kT0 + 1min);
  writeCopy("ok mine", kT0);
  auto file = NewFileVehicle("providers/p.yaml");
  ASSERT_TRUE(file) << file.error().Message();
  EXPECT_EQ((*file)->Path(), copy);
  fake.DriveSleeps();
  auto f = Fetcher<std::string>::NewFetcher("p", 1h, *file, parser.fn());
  ASSERT_TRUE(task::RunSync(f->Initial()));
  // The pull loop sleeps until the hour is over; these updates are the test's own.
  ASSERT_TRUE(fake.WaitForSleepers(1));
  // The clock now stands at kT0 + 31min, the time the touch must give the file, and is still short
  // of the loop's first tick.
  fake.Advance(30min);
  auto same = task::RunSync(f->Update());
  ASSERT_TRUE(same);
  EXPECT_TRUE(same->second);
  EXPECT_EQ(*modTime(copy), kT0 + 31min);
  // Plays the user editing the file. The next Update sees another digest, so it parses and returns
  // the new text.
  ASSERT_TRUE(safeWrite(copy, bytes("ok edited")));
  auto edited = task::RunSync(f->Update());
  ASSERT_TRUE(edited);
  EXPECT_EQ(edited->first, "ok edited");
  (void)f->Destroy();

  // Creating the vehicle succeeds although the file is absent; its absence shows only when the
  // vehicle is read.
  auto missing = NewFileVehicle("providers/none.yaml");
  ASSERT_TRUE(missing);
  auto fails = task::RunSync(Fetcher<std::string>::NewFetcher("q", 0s, *missing, parser.fn())->Initial());
  ASSERT_FALSE(fails);
  EXPECT_NE(fails.error().Message().find("no such file or directory"), std::string::npos) << fails.error().Message();
}

TEST_F(FetcherTest, ProviderPathsStayInsideTheHomeDirectory) {
  // A climb at the start, an absolute path, and a climb behind a harmless first part: a/../../x
  // ends one level above the home directory. They are refused when the vehicle is created, before
  // anything is read.
  for (std::string_view bad : {"../outside.yaml", "/etc/passwd", "a/../../x"}) {
    auto h = NewHTTPVehicle("http://127.0.0.1/x", bad);
    ASSERT_FALSE(h) << bad;
    EXPECT_EQ(h.error().Message(), "path is not inside the home directory: " + std::string(bad));
    EXPECT_FALSE(NewFileVehicle(bad)) << bad;
  }
}

// Downloads go through the core's HTTP client (here its stand-in that dials straight out).
TEST_F(FetcherTest, AProviderFileLargerThanTheLimitIsRefusedUnread) {
  auto v = NewFileVehicle("providers/big.yaml");
  ASSERT_TRUE(v);
  // Opening the stream creates the file but not its directory.
  std::filesystem::create_directories(home.Join("providers"));
  { std::ofstream f((*v)->Path()); }
  // The limit is 32 MiB, or 33554432 bytes, so one more gives the 33554433 in the message.
  std::filesystem::resize_file((*v)->Path(), kMaxProviderSize + 1);  // sparse: nothing written
  auto r = task::RunSync((*v)->Read());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(),
            "provider file " + (*v)->Path() + " is 33554433 bytes, more than the 32 MiB a provider may be");
  // Exactly the limit is still accepted.
  std::filesystem::resize_file((*v)->Path(), kMaxProviderSize);
  EXPECT_TRUE(task::RunSync((*v)->Read()));
}

TEST_F(FetcherTest, HTTPVehicleDownloadsAndRefusesAnErrorReply) {
  http::SetHandleTcp(nullptr);
  testing_support::HttpServer server;
  server.Route("/p.yaml", 200, "ok served");
  auto v = NewHTTPVehicle(server.Url("/p.yaml"), "providers/p.yaml");
  ASSERT_TRUE(v);
  EXPECT_EQ((*v)->Type(), provider::VehicleType::HTTP);
  EXPECT_EQ((*v)->Url(), server.Url("/p.yaml"));
  // The zero interval keeps this to the single download made by Initial.
  auto f = Fetcher<std::string>::NewFetcher("p", 0s, *v, parser.fn());
  auto content = task::RunSync(f->Initial());
  ASSERT_TRUE(content) << content.error().Message();
  EXPECT_EQ(*content, "ok served");
  EXPECT_EQ(copyText(), "ok served");

  auto missing = NewHTTPVehicle(server.Url("/gone.yaml"), "providers/gone.yaml");
  ASSERT_TRUE(missing);
  int before = *parser.calls;
  // No route was set for /gone.yaml, so the server answers 404. The reply must become an error,
  // not provider content.
  auto r = task::RunSync(Fetcher<std::string>::NewFetcher("g", 0s, *missing, parser.fn())->Initial());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "Get \"" + server.Url("/gone.yaml") + "\": bad status: 404 Not Found");
  EXPECT_EQ(*parser.calls, before) << "an error page never reaches the parser";
}

}  // namespace
}  // namespace core::component::resource
