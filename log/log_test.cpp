/*
 * Tests the tray's logging from the log calls down to the files on disk. The first tests look at
 * single results: the message text, the level tags and one formatted line. The writer tests run
 * against a temporary directory and a fake clock, so that half days and weeks pass without
 * waiting. The last pair checks the default location by running one test inside a copied program
 * and reading the file that it leaves.
 */
#include "log/log.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
#include <filesystem>
#include <thread>

#include "core/common/utils/file.hpp"
#include "log/rotate.hpp"
#include "log/writer.hpp"
#include "testing/copied_program.hpp"
#include "testing/log_capture.hpp"
#include "testing/testing.hpp"

namespace tray::log {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
namespace clk = core::common::clock;

// Takes the month as 1 to 12 and a local hour, because log files are named by local half days. The
// -1 lets mktime work out whether daylight saving applies.
clk::WallTime localMoment(int y, int mon, int d, int h) {
  std::tm tm{};
  tm.tm_year = y - 1900;
  tm.tm_mon = mon - 1;
  tm.tm_mday = d;
  tm.tm_hour = h;
  tm.tm_isdst = -1;
  return clk::WallTime::clock::from_time_t(std::mktime(&tm));
}

// A file that cannot be read counts as empty, which lets eventually poll for one that does not
// exist yet.
std::string readOr(const std::string& path) {
  auto r = core::common::utils::ReadFile(path);
  return r ? *r : std::string();
}

// Waits (polling) until the file holds the text.
bool eventually(const std::string& path, const std::string& text) {
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (std::chrono::steady_clock::now() < deadline) {
    if (readOr(path).find(text) != std::string::npos) return true;
    std::this_thread::sleep_for(5ms);
  }
  return false;
}

TEST(TrayLog, TextWithoutArgumentsIsLiteralAndLinksLoseTheirSecrets) {
  testing_support::LogCapture capture;
  Infoln("[test] 100%d sure");
  Warnln("[test] %d of %s", 2, "three");
  Errorln("[profile] update https://user:pw@sub.example/p/a?token=abc failed: %s", "x");
  ASSERT_TRUE(core::log::Flush());
  std::vector<std::string> got;
  for (const auto& ev : capture.Take()) {
    // Keeps only this test's own messages, since the capture may hold events from elsewhere in the
    // process.
    if (ev.Payload.starts_with("[test]") || ev.Payload.starts_with("[profile]")) got.push_back(ev.Payload);
  }
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0], "[test] 100%d sure");
  EXPECT_EQ(got[1], "[test] 2 of three");
  EXPECT_EQ(got[2], "[profile] update https://sub.example/p/a failed: x");
}

TEST(TrayLog, LevelTags) {
  EXPECT_EQ(LevelTag("debug"), "DEBG");
  EXPECT_EQ(LevelTag("info"), "INFO");
  EXPECT_EQ(LevelTag("warning"), "WARN");
  EXPECT_EQ(LevelTag("error"), "EROR");
  EXPECT_EQ(LevelTag("silent"), "");
}

TEST(TrayLog, LineFormat) {
  const auto t = localMoment(2024, 3, 5, 17) + 4min + 9s;
  // The expected size is 25 for the time with its offset, 15 for " [ WARN ] [x] y" and 1 for the
  // newline.
  const std::string line = FormatLine(t, "warning", "[x] y");
  // 2024-03-05T17:04:09+hh:mm [ WARN ] [x] y
  ASSERT_EQ(line.size(), 25 + 15 + 1) << line;
  EXPECT_EQ(line.substr(0, 19), "2024-03-05T17:04:09");
  EXPECT_TRUE(line[19] == '+' || line[19] == '-') << line;
  EXPECT_EQ(line[22], ':');
  EXPECT_EQ(line.substr(25), " [ WARN ] [x] y\n");
  // Two lines in the same second carry the same time.
  EXPECT_EQ(FormatLine(t + 300ms, "info", "a").substr(0, 25), line.substr(0, 25));
}

TEST(LogWriter, WritesAtTheLevelRotatesByHalfDayAndDropsOldFiles) {
  testing_support::TempDir dir;
  const std::string base = dir.Join("log/Vorla.Tiko");
  clk::FakeClock fake;
  fake.Set(fake.Now(), localMoment(2024, 3, 5, 10));
  ASSERT_TRUE(StartWriter({.base = base, .clock = &fake}));
  const std::string am = base + "_2024-03-05-AM.log";
  const std::string pm = base + "_2024-03-05-PM.log";

  Infoln("[test] first %d", 1);
  core::log::Infoln("[TCP] from the core");
  Debugln("[test] below the level");
  // The writer works on a thread of its own, so the file has to be polled. The line waited for was
  // logged after the first one, which is therefore in the file too.
  ASSERT_TRUE(eventually(am, "[TCP] from the core"));
  const std::string first = readOr(am);
  EXPECT_NE(first.find(" [ INFO ] [test] first 1\n"), std::string::npos) << first;
  EXPECT_EQ(first.find("below the level"), std::string::npos);
  // The link holds the bare file name, not a full path.
  EXPECT_EQ(fs::read_symlink(base + ".log").string(), "Vorla.Tiko_2024-03-05-AM.log");

  struct stat st {};
  ASSERT_EQ(::stat(dir.Join("log").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat(am.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // Past noon: a new file, and the link follows it.
  fake.Advance(3h);
  // Moving the clock does not rotate by itself; the next event written does.
  Warnln("[test] second");
  ASSERT_TRUE(eventually(pm, "[ WARN ] [test] second"));
  EXPECT_EQ(readOr(am).find("second"), std::string::npos);
  EXPECT_EQ(fs::read_symlink(base + ".log").string(), "Vorla.Tiko_2024-03-05-PM.log");

  // A file of someone else's shape in the folder stays whatever its age.
  dir.Write("log/notes.txt", "mine");
  // Sixteen days on, both earlier periods ended more than 360 hours ago.
  fake.Advance(16 * 24h);
  // The PM period ended at midnight after 5 March. The clock now stands 16 days after 13:00 on the
  // 5th, which is 373 hours past that end.
  Errorln("[test] third");
  const std::string now = base + "_2024-03-21-PM.log";
  // Write deletes expired files before it appends the data, so once this text is visible the
  // deletions checked below have been tried.
  ASSERT_TRUE(eventually(now, "[ EROR ] [test] third"));
  EXPECT_FALSE(fs::exists(am));
  EXPECT_FALSE(fs::exists(pm));
  EXPECT_TRUE(fs::exists(dir.Join("log/notes.txt")));
  // The writer reads the fake clock through a pointer, so its thread must end before the test's
  // locals are destroyed.
  StopWriter();
}

TEST(LogWriter, KeepsFilesWithinTheRetention) {
  testing_support::TempDir dir;
  const std::string base = dir.Join("log/Vorla.Tiko");
  // A file of a period that ended 14 days ago stays; one that ended 16 days ago goes.
  dir.Write("log/Vorla.Tiko_2024-03-01-PM.log", "recent\n");
  dir.Write("log/Vorla.Tiko_2024-02-28-AM.log", "old\n");
  clk::FakeClock fake;
  fake.Set(fake.Now(), localMoment(2024, 3, 16, 1));
  // Opening is enough to trigger the clean-up, no write is needed. At 01:00 on 16 March the two
  // periods ended 337 and 397 hours ago, on either side of the 360 hour limit.
  auto f = RotatingFile::Open({.base = base, .clock = &fake});
  ASSERT_TRUE(f) << f.error().Message();
  EXPECT_TRUE(fs::exists(dir.Join("log/Vorla.Tiko_2024-03-01-PM.log")));
  EXPECT_FALSE(fs::exists(dir.Join("log/Vorla.Tiko_2024-02-28-AM.log")));
  EXPECT_EQ((*f)->CurrentPath(), base + "_2024-03-16-AM.log");
}

// The DISABLED_ prefix keeps this out of ordinary runs; the next test starts it by name in a
// copied program.
TEST(LogWriter, DISABLED_CopyLogsBesideItself) {
  VORLA_COPIED_ONLY();
  // Without a base the writer falls back to the log folder beside the executable, which is what
  // this pair is about.
  ASSERT_TRUE(StartWriter());
  core::log::SetLevel(core::log::LogLevel::Warning);
  Infoln("[tray] info is below the level");
  Warnln("[tray] a tray warning");
  core::log::Debugln("[core] debug is below the level");
  core::log::Errorln("[core] a core error");
  StopWriter();
}

TEST(LogWriter, FileAndLinkAppearBesideTheProgram) {
  testing_support::CopiedProgram prog;
  const auto r = prog.Run("LogWriter.DISABLED_CopyLogsBesideItself");
  ASSERT_EQ(r.status, 0) << r.output;
  const std::string link = prog.Join("log/Vorla.Tiko.log");
  ASSERT_TRUE(fs::is_symlink(link));
  const std::string text = readOr(link);
  EXPECT_NE(text.find("[ WARN ] [tray] a tray warning\n"), std::string::npos) << text;
  EXPECT_NE(text.find("[ EROR ] [core] a core error\n"), std::string::npos) << text;
  EXPECT_EQ(text.find("below the level"), std::string::npos) << text;
}

}  // namespace
}  // namespace tray::log
