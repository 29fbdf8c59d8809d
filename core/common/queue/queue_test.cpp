/*
 * Checks the queue's order, empty results, snapshots and locking, ending with four threads that
 * write and read one queue.
 */
#include "core/common/queue/queue.hpp"

#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace core::common::queue {
namespace {

TEST(Queue, EmptyQueue) {
  // Queue can be neither copied nor moved; this compiles because New's return value is built
  // directly in q.
  auto q = New<std::string>(10);
  EXPECT_EQ(q.Pop(), "");
  EXPECT_EQ(q.Last(), "");
  q.Put();
  EXPECT_EQ(q.Len(), 0u);
  EXPECT_TRUE(q.Copy().empty());
}

TEST(Queue, FirstInFirstOut) {
  Queue<std::string> q(10);
  q.Put("x");
  q.Put("y");
  q.Put("z");
  EXPECT_EQ(q.Last(), "z");
  EXPECT_EQ(q.Pop(), "x");
  EXPECT_EQ(q.Copy(), (std::vector<std::string>{"y", "z"}));
  EXPECT_EQ(q.Len(), 2u);
  q.Put("a", "b");
  EXPECT_EQ(q.Copy(), (std::vector<std::string>{"y", "z", "a", "b"})) << "several items keep their order";
}

TEST(Queue, CopyIsASnapshot) {
  Queue<int> q;
  q.Put(1, 2);
  auto snapshot = q.Copy();
  q.Put(3);
  q.Pop();
  EXPECT_EQ(snapshot, (std::vector<int>{1, 2}));
}

TEST(Queue, ConcurrentWritersAndReaders) {
  Queue<int> q(10);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 1; i <= 1000; ++i) {
        q.Put(i);
        if (q.Len() > 10) q.Pop();
        (void)q.Last();
        (void)q.Copy();
      }
    });
  }
  for (auto& t : threads) t.join();
  // Len and Pop lock separately, so four threads may each see 11 and pop, leaving 7. Each thread
  // adds at most one element before its check, so the length stays within 10 + 4 = 14.
  EXPECT_LE(q.Len(), 14u);
  EXPECT_GE(q.Len(), 1u);
}

}  // namespace
}  // namespace core::common::queue
