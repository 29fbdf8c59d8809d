/*
 * Checks the sharded map by what its calls return and by its size: replaced and removed values
 * come back to the caller, threads working on separate keys lose nothing, and counters updated in
 * place leave the map once they drop to zero.
 */
#include "core/common/collections/sharded_map.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace core::common::collections {
namespace {

TEST(ShardedMap, PutTakeAndGetReturnWhatWasThere) {
  ShardedMap<std::string, std::shared_ptr<int>> m;
  EXPECT_FALSE(m.Put("a", std::make_shared<int>(1)).has_value());
  // Replacing hands back the old value, so that the caller frees it outside the lock.
  auto old = m.Put("a", std::make_shared<int>(2));
  ASSERT_TRUE(old.has_value());
  EXPECT_EQ(**old, 1);
  EXPECT_EQ(**m.Get("a"), 2);
  EXPECT_FALSE(m.Get("b").has_value());
  EXPECT_FALSE(m.Take("b").has_value());
  EXPECT_EQ(**m.Take("a"), 2);
  EXPECT_FALSE(m.Get("a").has_value());
  EXPECT_EQ(m.Size(), 0u);
}

TEST(ShardedMap, ManyThreadsAddAndRemoveTheirOwnKeys) {
  ShardedMap<uint64_t, uint64_t> m;
  constexpr uint64_t kThreads = 8, kEach = 5000;
  std::vector<std::thread> ts;
  for (uint64_t t = 0; t < kThreads; ++t) {
    ts.emplace_back([&m, t] {
      // Thread t owns keys t * 5000 to t * 5000 + 4999, so no key is shared and each Take below
      // has one right answer: thread 2 stores 4 under 10004.
      for (uint64_t i = 0; i < kEach; ++i) m.Put(t * kEach + i, i);
      // Every other key leaves again.
      for (uint64_t i = 0; i < kEach; i += 2) EXPECT_EQ(m.Take(t * kEach + i).value_or(~0ull), i);
    });
  }
  for (auto& t : ts) t.join();
  // Of the 40000 entries stored, the even half was taken, which leaves 20000 with odd values.
  EXPECT_EQ(m.Size(), kThreads * kEach / 2);
  size_t seen = 0;
  m.ForEach([&seen](const uint64_t& k, const uint64_t& v) {
    EXPECT_EQ(k % kEach, v);
    EXPECT_EQ(v % 2, 1u);
    ++seen;
  });
  EXPECT_EQ(seen, kThreads * kEach / 2);
  auto all = m.TakeAll();
  EXPECT_EQ(all.size(), kThreads * kEach / 2);
  EXPECT_EQ(m.Size(), 0u);
}

// Counts kept in place: an entry appears with its first count and leaves with its last.
TEST(ShardedMap, UpdateKeepsOnlyWhatCountsAndVisitReads) {
  ShardedMap<std::string, int> m;
  auto keep = [](const int& n) { return n > 0; };
  // A refusal still goes through keep: the third call finds n = 2 and returns false, and the entry
  // stays because 2 > 0.
  auto take = [&](const std::string& k) {
    return m.Update(
        k,
        [](int& n) {
          if (n >= 2) return false;
          ++n;
          return true;
        },
        keep);
  };
  EXPECT_TRUE(take("a"));
  EXPECT_TRUE(take("a"));
  EXPECT_FALSE(take("a")) << "at most two";
  EXPECT_EQ(m.Visit("a", [](const int* n) { return n ? *n : -1; }), 2);
  EXPECT_EQ(m.Visit("b", [](const int* n) { return n ? *n : -1; }), -1);
  // The count goes from 2 to 1 and the entry stays; the next call brings it to 0, keep says no and
  // Update erases it.
  m.Update(
      "a", [](int& n) { --n; }, keep);
  m.Update(
      "a", [](int& n) { --n; }, keep);
  EXPECT_EQ(m.Size(), 0u) << "the last count took the entry with it";
  EXPECT_FALSE(m.Update(
      "c", [](int&) { return false; }, keep));
  EXPECT_EQ(m.Size(), 0u) << "an entry made only to look is not kept";
}

}  // namespace
}  // namespace core::common::collections
