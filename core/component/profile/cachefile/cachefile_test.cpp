/*
 * Drives CacheFile against real SQLite files in a temporary directory and checks what survives
 * closing, damage, a lock held elsewhere and a flood of writes. Many of the tests follow one path:
 * open the file, store something, let the object go out of scope, then open it again, since memory
 * alone could answer a read on the same object. The inner braces matter for this, because a second
 * Open gets no store while the first still holds the file. Damage is made between the two opens,
 * either by writing raw bytes or by running SQL, and the captured log tells a replaced file from a
 * kept one.
 */
#include <gtest/gtest.h>

#include <sqlite3.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <thread>
#include <vector>

#include "core/component/profile/cachefile/cachefile.hpp"
#include "core/constant/path.hpp"
#include "core/component/profile/profile.hpp"
#include "testing/log_capture.hpp"
#include "testing/testing.hpp"

namespace core::component::profile::cachefile {
namespace {

class CacheFileTest : public ::testing::Test {
 protected:
  // The switch is shared by the whole process, so it is set before and after each test. A test
  // that turned it off and stopped at a failed assertion would otherwise change the tests after
  // it.
  void SetUp() override { StoreSelected = true; }
  void TearDown() override { StoreSelected = true; }
  std::string path() const { return dir.Join("cache.db"); }
  bool Logged(const std::string& text) { return log.Contains(text); }
  testing_support::TempDir dir;
  testing_support::LogCapture log;
};

TEST_F(CacheFileTest, SelectionSurvivesARestart) {
  {
    auto c = CacheFile::Open(path());
    ASSERT_TRUE(c->HasStore());
    EXPECT_EQ(c->SelectedMap(), (std::map<std::string, std::string>{}));  // bucket never created: empty, not none
    c->SetSelected("Proxy", "node-1");
    // A name outside ASCII has to come back byte for byte.
    c->SetSelected("Auto", "\xe8\x8a\x82\xe7\x82\xb9");
    // The second choice for the same group must win after the restart, so "node-1" may not
    // reappear.
    c->SetSelected("Proxy", "node-2");
  }
  auto again = CacheFile::Open(path());
  ASSERT_TRUE(again->HasStore());
  auto m = again->SelectedMap();
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ(*m, (std::map<std::string, std::string>{{"Proxy", "node-2"}, {"Auto", "\xe8\x8a\x82\xe7\x82\xb9"}}));
  struct stat st {};
  ASSERT_EQ(::stat(path().c_str(), &st), 0);
  // The mask keeps the permission bits and drops the file type. Only the owner may read or write
  // the file.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(CacheFileTest, StoreSelectedOffWritesAndRestoresNothing) {
  StoreSelected = false;
  {
    auto c = CacheFile::Open(path());
    c->SetSelected("Proxy", "node-1");
    // None means that selections are not kept at all, unlike the empty map that an unused store
    // gives.
    EXPECT_FALSE(c->SelectedMap().has_value());
  }
  // Reading is switched on again first. With the switch off the map is none whatever the file
  // holds, so only now does a size of 0 prove that nothing was written.
  StoreSelected = true;
  EXPECT_EQ(CacheFile::Open(path())->SelectedMap()->size(), 0u);
}

TEST_F(CacheFileTest, DamagedFileIsReplaced) {
  std::string junk(4096, '\0');
  // A fixed pattern keeps the test repeatable. It starts 7, 138, 18, so the file does not begin
  // with SQLite's header text.
  for (size_t i = 0; i < junk.size(); ++i) junk[i] = static_cast<char>((i * 131 + 7) % 251);
  dir.Write("cache.db", junk);
  auto c = CacheFile::Open(path());
  ASSERT_TRUE(c->HasStore());
  EXPECT_TRUE(Logged("[CacheFile] remove invalid cache file and create new one"));
  c->SetSelected("g", "m");
  EXPECT_EQ(c->SelectedMap()->at("g"), "m");
}

TEST_F(CacheFileTest, DamagedDatabasePagesAreReplaced) {
  {
    auto c = CacheFile::Open(path());
    // The values alone come to 200 * 100 = 20,000 bytes, so the data extend past byte 12,288,
    // where the noise written below ends.
    for (int i = 0; i < 200; ++i) c->SetSelected("group-" + std::to_string(i), std::string(100, 'x'));
  }
  // Overwrite the pages after the header with noise, keeping the file a database by its header.
  {
    // "r+b" changes bytes in place. A mode that truncates would leave no header, and the case
    // would become the one of plain junk.
    std::FILE* f = std::fopen(path().c_str(), "r+b");
    ASSERT_NE(f, nullptr);
    std::fseek(f, 4096, SEEK_SET);
    std::string noise(8192, '\x5a');
    std::fwrite(noise.data(), 1, noise.size(), f);
    std::fclose(f);
  }
  auto c = CacheFile::Open(path());
  ASSERT_TRUE(c->HasStore());
  EXPECT_TRUE(Logged("[CacheFile] remove invalid cache file and create new one"));
  EXPECT_EQ(c->SelectedMap()->size(), 0u);
  // The damaged file's connection is really closed: nothing of the process still holds the
  // removed file open (on Windows an open file could not have been removed at all).
  for (const auto& fd : std::filesystem::directory_iterator("/proc/self/fd")) {
    // The error code form does not throw when a descriptor listed a moment ago is already closed.
    // The target is then empty and passes the check.
    std::error_code ec;
    const auto target = std::filesystem::read_symlink(fd.path(), ec).string();
    // Linux adds "(deleted)" to the link target of a removed file that is still open. Comparing
    // only the start of the path also catches side files whose names extend the database's.
    EXPECT_FALSE(target.starts_with(path()) && target.ends_with("(deleted)")) << target;
  }
}

TEST_F(CacheFileTest, ADatabaseOfANewerLayoutIsReplaced) {
  // The header of a file written by a later SQLite: a schema format or write version this one
  // does not know.
  struct Case {
    const char* what;
    long offset;
    // A string with its own length is needed because the first value begins with zero bytes. Taken
    // as a C string it would be empty and the file would stay unchanged.
    std::string bytes;
  } cases[] = {
      {"schema format 5", 44, std::string("\0\0\0\x05", 4)},
      {"write version 3", 19, "\x03"},
  };
  for (const auto& c : cases) {
    std::filesystem::remove(path());
    {
      auto made = CacheFile::Open(path());
      made->SetSelected("g", "old");
    }
    std::FILE* f = std::fopen(path().c_str(), "r+b");
    ASSERT_NE(f, nullptr) << c.what;
    std::fseek(f, c.offset, SEEK_SET);
    std::fwrite(c.bytes.data(), 1, c.bytes.size(), f);
    std::fclose(f);
    // Empties the log, so the message checked below can only come from the next Open and not from
    // an earlier case.
    log.Take();
    auto again = CacheFile::Open(path());
    ASSERT_TRUE(again->HasStore()) << c.what;
    EXPECT_TRUE(Logged("[CacheFile] remove invalid cache file and create new one")) << c.what;
    EXPECT_EQ(again->SelectedMap()->size(), 0u) << c.what;
  }
}

// Runs SQL on the cache file the way another program could have left it.
void Tamper(const std::string& path, const std::string& sql) {
  sqlite3* db = nullptr;
  // A failed assertion here returns from this helper only; the calling test carries on.
  ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
  char* msg = nullptr;
  EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &msg), SQLITE_OK) << (msg ? msg : "");
  // The message stays null when the SQL succeeds, and sqlite3_free accepts null.
  sqlite3_free(msg);
  sqlite3_close(db);
}

TEST_F(CacheFileTest, OnlyTheCoresOwnSchemaIsOpened) {
  // Anything beyond the two bucket tables makes a damaged file. A trigger whose recursive
  // query never ends used to hang the first write for ever.
  const char* endless =
      "CREATE TRIGGER t AFTER INSERT ON \"selected\" BEGIN "
      "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c) SELECT count(*) FROM c; END;";
  struct Case {
    const char* what;
    // The last case drops "fakeip" without IF EXISTS although only a selection was stored, so it
    // relies on Open having made both tables.
    std::string sql;
  } cases[] = {
      {"trigger", endless},
      {"view", "CREATE VIEW v AS SELECT * FROM \"selected\";"},
      {"index", "CREATE INDEX i ON \"selected\"(value);"},
      {"other table", "CREATE TABLE extra (a);"},
      {"altered table", "DROP TABLE \"fakeip\"; CREATE TABLE \"fakeip\" (key BLOB PRIMARY KEY, value BLOB, more);"},
  };
  for (const auto& c : cases) {
    {
      auto made = CacheFile::Open(path());
      made->SetSelected("g", "old");
    }
    Tamper(path(), c.sql);
    // The span covers opening, writing and closing, because the trigger would fire on the insert
    // and not on the open.
    const auto start = std::chrono::steady_clock::now();
    auto opened = CacheFile::Open(path());
    ASSERT_TRUE(opened->HasStore()) << c.what;
    EXPECT_TRUE(Logged("[CacheFile] remove invalid cache file and create new one")) << c.what;
    EXPECT_EQ(opened->SelectedMap()->size(), 0u) << c.what;
    opened->SetSelected("g", "new");
    // Closing is needed before the Open below, which would otherwise find the file held and have
    // no store.
    EXPECT_TRUE(opened->Close().has_value());
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1)) << c.what;
    EXPECT_EQ(CacheFile::Open(path())->SelectedMap()->at("g"), "new") << c.what;
  }
  // A file of the core's own schema keeps what it holds.
  Tamper(path(), "INSERT INTO \"fakeip\" VALUES (x'01', x'02');");
  auto kept = CacheFile::Open(path());
  EXPECT_FALSE(Logged("[CacheFile] remove invalid cache file and create new one"));
  // The blobs x'01' and x'02' inserted by SQL are read back as one-byte strings, so the row
  // written from outside was kept.
  EXPECT_EQ(kept->GetFakeip("\x01"), "\x02");
  EXPECT_EQ(kept->SelectedMap()->at("g"), "new");
}

TEST_F(CacheFileTest, WritesReachTheFileInOrder) {
  // Writes are answered from memory at once and reach the file behind, in their order.
  std::map<std::string, std::string> want;
  {
    auto c = CacheFile::Open(path());
    // Each of the 100 keys is written 50 times, the last time with i = 4900 + j. As 4900 is a
    // multiple of 7, keys whose number divides by 7 end up deleted, and the others keep that last
    // value: k0 is absent and k1 holds "4901".
    for (int i = 0; i < 5000; ++i) {
      const std::string k = "k" + std::to_string(i % 100);
      ASSERT_TRUE(c->PutFakeip(k, std::to_string(i)).has_value());
      want[k] = std::to_string(i);
      if (i % 7 == 0) {
        ASSERT_TRUE(c->DelFakeipPair(k, "").has_value());
        want.erase(k);
      }
      // Read straight after the write, when the file may still be behind, so the answer must
      // already include it.
      ASSERT_EQ(c->GetFakeip(k), want.contains(k) ? std::optional(want[k]) : std::nullopt);
    }
  }
  {
    auto again = CacheFile::Open(path());
    for (int j = 0; j < 100; ++j) {
      const std::string k = "k" + std::to_string(j);
      EXPECT_EQ(again->GetFakeip(k), want.contains(k) ? std::optional(want[k]) : std::nullopt) << k;
    }
    ASSERT_TRUE(again->FlushFakeIP().has_value());
    // Put right after the clear. If the two reached the file in the other order, "last" would be
    // missing below.
    ASSERT_TRUE(again->PutFakeip("last", "v").has_value());
  }
  auto third = CacheFile::Open(path());
  EXPECT_EQ(third->GetFakeip("last"), "v");
  // k1 held "4901" before the clear, so its absence shows that the clear was written too.
  EXPECT_FALSE(third->GetFakeip("k1").has_value());
}

TEST_F(CacheFileTest, AFileThatFallsBehindDropsAndCountsWritesInsteadOfWaiting) {
  // Room for a handful of writes only: a burst outruns the file, and every write returns at
  // once. What is dropped is counted and logged; the copy in memory has every write.
  auto c = CacheFile::Open(path(), 4);
  for (int i = 0; i < 20000; ++i) ASSERT_TRUE(c->PutFakeip("k" + std::to_string(i), "v").has_value());
  EXPECT_GT(c->DroppedWrites(), 0u);
  EXPECT_EQ(c->GetFakeip("k19999"), "v");
  ASSERT_TRUE(c->FlushFakeIP().has_value());  // never dropped, however full the queue
  // Taken after the last write, so it must equal the total that is logged at the close.
  const uint64_t dropped = c->DroppedWrites();
  ASSERT_TRUE(c->Close().has_value());
  bool first = false, total = false;
  for (const auto& ev : log.Take()) {
    // The message for the first drop carries the count 1, whatever the final number is.
    first = first || ev.Payload == "[CacheFile] " + path() + " falls behind: 1 writes dropped so far";
    total = total ||
            ev.Payload == "[CacheFile] " + std::to_string(dropped) + " writes to " + path() + " were dropped in all";
  }
  EXPECT_TRUE(first) << "the first drop is logged";
  EXPECT_TRUE(total) << "the count is logged at the close";
  auto again = CacheFile::Open(path());
  // Asked of a newly opened file, because the old object's memory would give none even if the
  // clear had been lost.
  EXPECT_FALSE(again->GetFakeip("k0").has_value()) << "the clear reached the file";
}

TEST_F(CacheFileTest, FileHeldByAnotherProcessLeavesNoStore) {
  if (!testing_support::RequireProgram("python3", "python3")) return;
  { CacheFile::Open(path()); }
  // The other process creates this file only once it has the lock, so its existence is the signal
  // to go on.
  const std::string ready = dir.Join("ready");
  testing_support::Peer holder({"python3", "-c",
                                "import sqlite3, sys, time\n"
                                "c = sqlite3.connect(sys.argv[1], isolation_level=None)\n"
                                "c.execute('PRAGMA locking_mode=EXCLUSIVE')\n"
                                "c.execute('BEGIN EXCLUSIVE')\n"
                                "open(sys.argv[2], 'w').close()\n"
                                "time.sleep(60)\n",
                                path(), ready});
  // Waits at most 500 * 20 ms = 10 seconds, well inside the 60 seconds for which the lock is held.
  for (int i = 0; i < 500 && !std::filesystem::exists(ready); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ASSERT_TRUE(std::filesystem::exists(ready));

  auto c = CacheFile::Open(path());
  // A locked file is not treated as a damaged one: it is reported and left without a store.
  EXPECT_FALSE(c->HasStore());
  EXPECT_TRUE(Logged("[CacheFile] can't open cache file: database is locked"));
  // Without a store every operation does nothing and succeeds.
  c->SetSelected("g", "m");
  EXPECT_FALSE(c->SelectedMap().has_value());
  EXPECT_TRUE(c->PutFakeip("k", "v").has_value());
  EXPECT_FALSE(c->GetFakeip("k").has_value());
  EXPECT_TRUE(c->DelFakeipPair("k", "h").has_value());
  EXPECT_TRUE(c->FlushFakeIP().has_value());
  EXPECT_TRUE(c->Close().has_value());
}

TEST_F(CacheFileTest, OneOpenFileAtATime) {
  auto first = CacheFile::Open(path());
  ASSERT_TRUE(first->HasStore());
  auto second = CacheFile::Open(path());
  EXPECT_FALSE(second->HasStore());
  // The object itself stays alive here, so it is Close that frees the file and not the destructor.
  ASSERT_TRUE(first->Close().has_value());
  EXPECT_TRUE(CacheFile::Open(path())->HasStore());
}

TEST_F(CacheFileTest, FakeipBucket) {
  auto c = CacheFile::Open(path());
  EXPECT_FALSE(c->GetFakeip("a.test").has_value());  // no bucket yet
  // The length is given because the address contains a zero byte, at which a C string would end
  // after two bytes.
  const std::string ip("\xc6\x12\x00\x04", 4);
  ASSERT_TRUE(c->PutFakeip("a.test", ip).has_value());
  // The bucket holds both directions, host to address and address to host, as separate entries.
  ASSERT_TRUE(c->PutFakeip(ip, "a.test").has_value());
  ASSERT_TRUE(c->PutFakeip(std::string("\0\0", 2), "").has_value());
  EXPECT_EQ(c->GetFakeip("a.test"), ip);
  EXPECT_EQ(c->GetFakeip(ip), "a.test");
  // An empty value is a stored value and differs from a missing key.
  EXPECT_EQ(c->GetFakeip(std::string("\0\0", 2)), "");
  // Keys are compared with their length: one zero byte is not the key of two zero bytes stored
  // above.
  EXPECT_FALSE(c->GetFakeip(std::string("\0", 1)).has_value());

  ASSERT_TRUE(c->DelFakeipPair(ip, "").has_value());  // an empty host deletes only the address
  EXPECT_FALSE(c->GetFakeip(ip).has_value());
  EXPECT_EQ(c->GetFakeip("a.test"), ip);
  ASSERT_TRUE(c->PutFakeip(ip, "a.test").has_value());
  // With the host given, both directions go in one call.
  ASSERT_TRUE(c->DelFakeipPair(ip, "a.test").has_value());
  EXPECT_FALSE(c->GetFakeip("a.test").has_value());

  // This key lies in the same bucket as the addresses, so the clear must take it along.
  ASSERT_TRUE(c->PutFakeip("key-offset-fake-ip", ip).has_value());
  ASSERT_TRUE(c->PutFakeip("b.test", ip).has_value());
  c->SetSelected("g", "m");
  ASSERT_TRUE(c->FlushFakeIP().has_value());
  EXPECT_FALSE(c->GetFakeip("key-offset-fake-ip").has_value());
  EXPECT_FALSE(c->GetFakeip("b.test").has_value());
  EXPECT_EQ(c->SelectedMap()->at("g"), "m");  // other buckets stay
  ASSERT_TRUE(c->FlushFakeIP().has_value());  // no bucket: nothing to do
}

TEST_F(CacheFileTest, ConcurrentUse) {
  auto c = CacheFile::Open(path());
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    // The thread number is captured by value, since the loop changes t while the threads run.
    threads.emplace_back([&, t] {
      for (int i = 0; i < 50; ++i) {
        const std::string k = "h" + std::to_string(t) + "-" + std::to_string(i);
        EXPECT_TRUE(c->PutFakeip(k, k).has_value());
        EXPECT_EQ(c->GetFakeip(k), k);
        c->SetSelected(k, k);
      }
    });
  }
  for (auto& th : threads) th.join();
  // 8 threads with 50 different keys each make 400 entries; a lost update would lower the count.
  EXPECT_EQ(c->SelectedMap()->size(), 400u);
}

TEST_F(CacheFileTest, ProcessInstanceIsOpenedOnceInTheHomeDirectory) {
  // Has to come before the first Cache() call, because the instance is opened once and keeps its
  // path.
  constant::Path.SetHomeDir(dir.Path());
  auto a = Cache();
  auto b = Cache();
  EXPECT_EQ(a.get(), b.get());
  EXPECT_EQ(a->Path(), path());
  EXPECT_TRUE(a->HasStore());
}

}  // namespace
}  // namespace core::component::profile::cachefile
