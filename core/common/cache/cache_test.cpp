#include "core/common/cache/cache.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace core::common::cache {
namespace {

using namespace std::chrono_literals;

// Pins the wall clock at a known Unix second so ages can be stepped by hand.
class CacheTest : public ::testing::Test {
 protected:
  static constexpr int64_t kT = 1'700'000'000;
  CacheTest() { fake_.Set(clock::TimePoint{} + 24h, fromUnix(kT)); }
  void At(int64_t unix) { fake_.Set(clock::TimePoint{} + 24h, fromUnix(unix)); }

  clock::FakeClock fake_;
  clock::ScopedClock use_{fake_};
};

TEST_F(CacheTest, SizeBoundEvictsLeastRecentlyUsed) {
  LruCache<std::string, int> c(WithSize(2));
  c.Set("a", 1);
  c.Set("b", 2);
  EXPECT_EQ(c.Get("a"), 1);
  c.Set("c", 3);
  EXPECT_FALSE(c.Exist("b"));
  EXPECT_EQ(c.Get("a"), 1);
  EXPECT_EQ(c.Get("c"), 3);
}

TEST_F(CacheTest, OverwriteInFullCacheEvictsNothingAndRenewsRecency) {
  LruCache<std::string, int> c(WithSize(2));
  c.Set("a", 1);
  c.Set("b", 2);
  c.Set("a", 10);  // present key: nothing evicted, a becomes most recent
  EXPECT_TRUE(c.Exist("a"));
  EXPECT_TRUE(c.Exist("b"));
  c.Set("c", 3);  // b is now the least recently used
  EXPECT_FALSE(c.Exist("b"));
  EXPECT_EQ(c.Get("a"), 10);
}

TEST_F(CacheTest, AgeBoundary) {
  auto c = New<std::string, int>(WithAge(30));
  c->Set("a", 1);
  At(kT + 29);
  EXPECT_EQ(c->Get("a"), 1);
  At(kT + 30);
  EXPECT_TRUE(c->Exist("a"));  // not removed until something reads it
  EXPECT_EQ(c->Get("a"), std::nullopt);
  EXPECT_FALSE(c->Exist("a"));  // the read removed it
}

TEST_F(CacheTest, PurgeAtTheFrontStopsAtFirstLiveEntry) {
  // Both expired: the insertion purges b (at the front) and then a.
  {
    LruCache<std::string, int> c(WithAge(10));
    c.Set("a", 1);
    At(kT + 5);
    c.Set("b", 2);
    At(kT + 6);
    EXPECT_EQ(c.Get("a"), 1);  // a moves behind b
    At(kT + 20);
    c.Set("z", 0);
    EXPECT_FALSE(c.Exist("a"));
    EXPECT_FALSE(c.Exist("b"));
  }
  // Only a expired, but it sits behind the live b: it stays until it is read.
  {
    At(kT);
    LruCache<std::string, int> c(WithAge(10));
    c.Set("a", 1);
    At(kT + 5);
    c.Set("b", 2);
    At(kT + 6);
    EXPECT_EQ(c.Get("a"), 1);
    At(kT + 12);  // a expired at kT+10; b lives until kT+15
    c.Set("z", 0);
    EXPECT_TRUE(c.Exist("a"));
    EXPECT_EQ(c.Get("a"), std::nullopt);
    EXPECT_FALSE(c.Exist("a"));
    EXPECT_TRUE(c.Exist("b"));
  }
}

TEST_F(CacheTest, StaleModeHandsOutExpiredEntries) {
  std::vector<std::string> evicted;
  LruCache<std::string, int> c(
      WithAge(10), WithSize(2), WithStale(true),
      WithEvict<std::string, int>{[&](const std::string& k, const int&) { evicted.push_back(k); }});
  c.Set("a", 1);
  At(kT + 100);
  EXPECT_EQ(c.Get("a"), 1);
  auto e = c.GetWithExpire("a");
  ASSERT_TRUE(e);
  EXPECT_EQ(e->Value, 1);
  EXPECT_EQ(e->Expires, fromUnix(kT + 10));
  c.Set("b", 2);  // no age purge in stale mode
  EXPECT_TRUE(evicted.empty());
  c.Set("c", 3);  // only the size bound removes it
  EXPECT_EQ(evicted, std::vector<std::string>{"a"});
}

TEST_F(CacheTest, NoAgeMeansNeverExpires) {
  LruCache<std::string, int> c;
  c.Set("a", 1);
  c.SetWithExpire("past", 2, fromUnix(kT - 100));
  EXPECT_EQ(c.GetWithExpire("a")->Expires, fromUnix(0));
  At(kT + 1'000'000);
  EXPECT_EQ(c.Get("a"), 1);
  EXPECT_EQ(c.Get("past"), 2);
  EXPECT_EQ(c.GetWithExpire("past")->Expires, fromUnix(kT - 100));
}

TEST_F(CacheTest, ExistChangesNeitherExpiryNorRecency) {
  LruCache<std::string, int> c(WithSize(2), WithAge(10));
  c.Set("a", 1);
  c.Set("b", 2);
  EXPECT_TRUE(c.Exist("a"));  // does not make a recent
  c.Set("c", 3);
  EXPECT_FALSE(c.Exist("a"));
  EXPECT_TRUE(c.Exist("b"));
}

TEST_F(CacheTest, DeleteFiresEvictWithLastValue) {
  std::vector<std::pair<std::string, int>> evicted;
  LruCache<std::string, int> c(
      WithEvict<std::string, int>{[&](const std::string& k, const int& v) { evicted.emplace_back(k, v); }});
  c.Delete("missing");
  EXPECT_TRUE(evicted.empty());
  c.Set("a", 1);
  c.Set("a", 2);
  c.Delete("a");
  EXPECT_EQ(evicted, (std::vector<std::pair<std::string, int>>{{"a", 2}}));
  EXPECT_FALSE(c.Exist("a"));
}

TEST_F(CacheTest, ExpiryByReadFiresEvict) {
  int calls = 0;
  LruCache<std::string, int> c(WithAge(5),
                               WithEvict<std::string, int>{[&](const std::string&, const int&) { ++calls; }});
  c.Set("a", 1);
  At(kT + 5);
  EXPECT_EQ(c.Get("a"), std::nullopt);
  EXPECT_EQ(calls, 1);
}

TEST_F(CacheTest, UpdateAgeOnGetRenewsExpiry) {
  LruCache<std::string, int> c(WithAge(10), WithUpdateAgeOnGet(true));
  c.Set("a", 1);
  At(kT + 9);
  EXPECT_EQ(c.Get("a"), 1);  // renewed to kT+19
  At(kT + 18);
  EXPECT_EQ(c.Get("a"), 1);
  EXPECT_EQ(c.GetWithExpire("a")->Expires, fromUnix(kT + 28));
}

TEST_F(CacheTest, ClearDropsEverythingAndBoundCountsAfresh) {
  int calls = 0;
  LruCache<int, int> c(WithSize(1000), WithEvict<int, int>{[&](const int&, const int&) { ++calls; }});
  for (int i = 0; i < 1000; ++i) c.Set(i, i);
  EXPECT_TRUE(c.Clear());
  EXPECT_EQ(calls, 0);
  for (int i = 0; i < 1000; ++i) EXPECT_FALSE(c.Exist(i));
  for (int i = 1000; i < 2000; ++i) c.Set(i, i);
  EXPECT_EQ(calls, 0);
  c.Set(5000, 0);
  EXPECT_EQ(calls, 1);
  EXPECT_FALSE(c.Exist(1000));
}

TEST_F(CacheTest, CloneToKeepsRecencyOrder) {
  LruCache<std::string, int> src;
  src.Set("a", 1);
  src.Set("b", 2);
  src.Set("c", 3);
  EXPECT_EQ(src.Get("a"), 1);  // order now b, c, a
  LruCache<std::string, int> dst(WithSize(3));
  dst.Set("old", 0);
  src.CloneTo(dst);
  EXPECT_FALSE(dst.Exist("old"));
  dst.Set("d", 4);  // evicts the least recently used of the source: b
  EXPECT_FALSE(dst.Exist("b"));
  EXPECT_TRUE(dst.Exist("c"));
  EXPECT_TRUE(dst.Exist("a"));
  src.CloneTo(src);  // a no-op, not a self-deadlock
  EXPECT_EQ(src.Get("b"), 2);
}

TEST_F(CacheTest, CloneToCopiesEntriesAndIgnoresBounds) {
  LruCache<std::string, std::vector<int>> src(WithAge(10), WithStale(true));
  src.Set("a", {1});
  src.Set("b", {2});
  At(kT + 50);  // both expired (kept by stale mode); the copy takes them anyway
  LruCache<std::string, std::vector<int>> dst(WithSize(1));
  src.CloneTo(dst);
  EXPECT_TRUE(dst.Exist("a"));
  EXPECT_TRUE(dst.Exist("b"));  // more entries than the target's own bound
  // An in-place overwrite on one cache does not show in the other.
  src.SetWithExpire("a", {9}, fromUnix(kT + 100));
  EXPECT_EQ(dst.Get("a"), std::vector<int>{1});
  dst.SetWithExpire("b", {7}, fromUnix(0));
  EXPECT_EQ(src.GetWithExpire("b")->Value, std::vector<int>{2});
  dst.Set("c", {3});  // one new key removes one front entry only
  EXPECT_FALSE(dst.Exist("a"));
  EXPECT_TRUE(dst.Exist("b"));
  EXPECT_TRUE(dst.Exist("c"));
}

}  // namespace
}  // namespace core::common::cache
