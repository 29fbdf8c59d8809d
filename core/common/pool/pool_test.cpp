#include "core/common/pool/pool.hpp"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace core::common::pool {
namespace {

TEST(AllocatorTest, SizeClasses) {
  struct Case {
    int64_t size;
    size_t capacity;
  };
  const Case cases[] = {{1, 1},         {2, 2},         {3, 4},         {4096, 4096},   {4097, 8192},
                        {16384, 16384}, {17408, 32768}, {20480, 32768}, {65535, 65536}, {65536, 65536}};
  auto a = NewAllocator();
  for (const auto& c : cases) {
    Buffer b = a->Get(c.size);
    ASSERT_TRUE(b) << c.size;
    EXPECT_EQ(b.size(), static_cast<size_t>(c.size)) << c.size;
    EXPECT_EQ(b.capacity(), c.capacity) << c.size;
  }
}

TEST(AllocatorTest, OutOfRangeSizesGiveNothing) {
  auto a = NewAllocator();
  for (int64_t size : {int64_t{0}, int64_t{-1}, int64_t{65537}, int64_t{1} << 40}) {
    Buffer b = a->Get(size);
    EXPECT_FALSE(b) << size;
    EXPECT_EQ(b.size(), 0u);
  }
}

TEST(AllocatorTest, PutRejectsCapacitiesThatAreNoSizeClass) {
  auto a = NewAllocator();
  for (size_t cap : {size_t{1500}, size_t{131072}, size_t{3}}) {
    auto st = a->Put(Buffer(cap));
    ASSERT_FALSE(st) << cap;
    EXPECT_EQ(st.error(), ErrIncorrectBufferSize);
    EXPECT_EQ(st.error().Message(), "allocator Put() incorrect buffer size");
  }
  EXPECT_FALSE(a->Put(Buffer()));  // no buffer at all
}

TEST(AllocatorTest, PutBufferIsReusedCutToTheAskedLength) {
  auto a = NewAllocator();
  Buffer b(2048);
  ASSERT_TRUE(b.Resize(10));
  const uint8_t* block = b.data();
  ASSERT_TRUE(a->Put(std::move(b)));
  Buffer again = a->Get(2000);
  EXPECT_EQ(again.data(), block);
  EXPECT_EQ(again.size(), 2000u);
  EXPECT_EQ(again.capacity(), 2048u);
}

TEST(AllocatorTest, DroppedBufferGoesBackToItsPool) {
  auto a = NewAllocator();
  const uint8_t* block;
  {
    Buffer b = a->Get(20480);
    block = b.data();
    b[0] = 7;
  }
  // Steady state of a relay loop: the same block comes back every time.
  for (int i = 0; i < 3; ++i) {
    Buffer b = a->Get(30000);
    EXPECT_EQ(b.data(), block);
  }
  Buffer moved = a->Get(20480);
  Buffer target = std::move(moved);
  EXPECT_FALSE(moved);
  EXPECT_EQ(target.data(), block);
}

TEST(AllocatorTest, ResizeStaysWithinCapacity) {
  Buffer b = Get(3);
  EXPECT_TRUE(b.Resize(4));
  EXPECT_EQ(b.Bytes().size(), 4u);
  EXPECT_FALSE(b.Resize(5));
  EXPECT_EQ(b.size(), 4u);
}

TEST(AllocatorTest, ManyThreadsAtOnce) {
  auto a = NewAllocator();
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&a, t] {
      for (int i = 0; i < 2000; ++i) {
        Buffer b = a->Get(1 + (i * 37 + t) % 65536);
        ASSERT_TRUE(b);
        b[0] = static_cast<uint8_t>(t);
        b[b.size() - 1] = static_cast<uint8_t>(i);
      }
    });
  }
  for (auto& th : threads) th.join();
}

TEST(ByteBufferPoolTest, ComesBackEmpty) {
  const ByteBuffer* first;
  {
    auto b = GetBuffer();
    first = b.get();
    b->WriteString("abc");
    ASSERT_EQ(b->ReadByte(), 'a');
    PutBuffer(std::move(b));
  }
  auto again = GetBuffer();
  EXPECT_EQ(again.get(), first);
  EXPECT_EQ(again->Len(), 0u);
  EXPECT_FALSE(again->UnreadByte());  // the pending unread was dropped
  again->WriteString("xy");
  EXPECT_EQ(again->String(), "xy");
}

TEST(ByteBufferPoolTest, ReadAndUnread) {
  ByteBuffer b;
  b.WriteString("hello");
  uint8_t two[2];
  EXPECT_EQ(b.Read(two), 2u);
  EXPECT_FALSE(b.UnreadByte());  // the last operation was no byte read
  EXPECT_EQ(b.ReadByte(), 'l');
  EXPECT_TRUE(b.UnreadByte());
  EXPECT_EQ(b.String(), "llo");
  uint8_t rest[8];
  EXPECT_EQ(b.Read(rest), 3u);
  EXPECT_EQ(b.Read(rest), 0u);
  EXPECT_EQ(b.ReadByte(), std::nullopt);
}

// The process-wide allocator, whose threads keep some freed buffers for themselves: a
// thread's freed buffer is its own next one, a buffer is never handed to two holders at once
// while threads take and free buffers of one class side by side, and what a thread kept goes
// back to the shared classes when it ends.
TEST(AllocatorTest, ThreadsKeepTheirOwnFreedBuffersAndHandThemBackAtTheirEnd) {
  constexpr int64_t kSize = 8192;
  {
    const uint8_t* first;
    {
      Buffer b = Get(kSize);
      first = b.data();
    }
    Buffer again = Get(kSize);
    EXPECT_EQ(again.data(), first);
  }

  std::vector<std::thread> threads;
  std::atomic<bool> overwritten{false};
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&overwritten, t] {
      for (int i = 0; i < 3000; ++i) {
        std::vector<Buffer> held;
        for (int k = 0; k < 1 + i % 6; ++k) {
          held.push_back(Get(kSize));
          std::memset(held.back().data(), t * 16 + k, kSize);
        }
        for (int k = 0; k < static_cast<int>(held.size()); ++k) {
          const auto& b = held[k];
          if (b[0] != t * 16 + k || b[kSize - 1] != t * 16 + k) overwritten = true;
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_FALSE(overwritten.load());

  // A thread that ends with buffers of a class no other test uses: they are the main thread's
  // next ones, from the shared class (the main thread keeps none of that class).
  constexpr int64_t kOdd = 512;
  std::vector<const uint8_t*> kept;
  std::thread([&kept] {
    std::vector<Buffer> bs;
    for (int i = 0; i < 3; ++i) bs.push_back(Get(kOdd));
    for (const auto& b : bs) kept.push_back(b.data());
  }).join();
  std::vector<Buffer> after;
  for (int i = 0; i < 3; ++i) after.push_back(Get(kOdd));
  for (const auto& b : after) EXPECT_NE(std::find(kept.begin(), kept.end(), b.data()), kept.end());
}

}  // namespace
}  // namespace core::common::pool
