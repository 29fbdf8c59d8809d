#include "core/component/nat/table.hpp"

#include <atomic>
#include <barrier>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/common/task/event.hpp"
#include "core/common/task/runtime.hpp"
#include "testing/fake_packet_conn.hpp"

namespace core::component::nat {
namespace {

namespace task = common::task;
using task::Task;

using testing_support::FakePacketConn;

std::shared_ptr<FakePacketConn> fake() { return std::make_shared<FakePacketConn>(); }

TEST(NatTable, RacingCreatorsShareOneLock) {
  constexpr int kThreads = 8;
  for (int round = 0; round < 50; ++round) {
    Table t;
    std::barrier start(kThreads);
    std::vector<std::pair<NatLock, bool>> got(kThreads);
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i)
      threads.emplace_back([&, i] {
        start.arrive_and_wait();
        got[i] = t.GetOrCreateLock("10.0.0.1:5000-lock");
      });
    for (auto& th : threads) th.join();
    int creators = 0;
    for (const auto& [lock, existed] : got) {
      EXPECT_EQ(lock, got[0].first);
      creators += !existed;
    }
    ASSERT_EQ(creators, 1) << "round " << round;
  }
}

TEST(NatTable, SessionsAndLocksLiveUnderTheirOwnKeys) {
  Table t;
  auto [lock, existed] = t.GetOrCreateLock("k-lock");
  EXPECT_FALSE(existed);
  EXPECT_EQ(t.Get("k-lock"), nullptr);  // a lock is no session
  EXPECT_EQ(t.GetOrCreateLock("k-lock").first, lock);
  EXPECT_TRUE(t.GetOrCreateLock("k-lock").second);

  auto c = fake();
  t.Set("k", c);
  EXPECT_EQ(t.Get("k"), c);
  t.Delete("k-lock");
  EXPECT_FALSE(t.GetOrCreateLock("k-lock").second);  // a fresh lock after Delete

  // Asking for a lock on a session key: an already-set signal, so a waiter returns at once.
  auto [onSession, loaded] = t.GetOrCreateLock("k");
  EXPECT_TRUE(loaded);
  EXPECT_TRUE(onSession->IsSet());
  EXPECT_EQ(t.Get("k"), c);

  t.Delete("k");
  EXPECT_EQ(t.Get("k"), nullptr);
  t.Delete("never-there");
}

TEST(NatTable, LocalSocketsNeedASession) {
  Table t;
  auto local = fake();
  EXPECT_FALSE(t.AddLocalConn("k", "1.1.1.1:53", local));
  EXPECT_EQ(t.GetLocalConn("k", "1.1.1.1:53"), nullptr);
  EXPECT_EQ(t.GetOrCreateLockForLocalConn("k", "1.1.1.1:53"), (std::pair<NatLock, bool>{nullptr, false}));
  t.DeleteLocalConnMap("k", "1.1.1.1:53");
  int visits = 0;
  t.RangeLocalConn("k", [&](const std::string&, const net::PacketConnPtr&) { return ++visits, true; });
  EXPECT_EQ(visits, 0);

  t.Set("k", fake());
  EXPECT_TRUE(t.AddLocalConn("k", "1.1.1.1:53", local));
  EXPECT_EQ(t.GetLocalConn("k", "1.1.1.1:53"), local);
  auto other = fake();
  EXPECT_TRUE(t.AddLocalConn("k", "1.1.1.1:53", other));  // replaces
  EXPECT_EQ(t.GetLocalConn("k", "1.1.1.1:53"), other);

  // A local key that holds a creation signal holds no socket.
  auto [lock, existed] = t.GetOrCreateLockForLocalConn("k", "8.8.8.8:53");
  EXPECT_FALSE(existed);
  EXPECT_EQ(t.GetOrCreateLockForLocalConn("k", "8.8.8.8:53").first, lock);
  EXPECT_EQ(t.GetLocalConn("k", "8.8.8.8:53"), nullptr);
  EXPECT_TRUE(t.GetOrCreateLockForLocalConn("k", "1.1.1.1:53").first->IsSet());  // a socket is there

  t.DeleteLocalConnMap("k", "1.1.1.1:53");
  EXPECT_EQ(t.GetLocalConn("k", "1.1.1.1:53"), nullptr);
}

TEST(NatTable, RangeVisitsSocketsUntilFalseAndMayUseTheTable) {
  Table t;
  t.Set("k", fake());
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(t.AddLocalConn("k", "10.0.0." + std::to_string(i) + ":53", fake()));
  (void)t.GetOrCreateLockForLocalConn("k", "pending");

  int visits = 0;
  t.RangeLocalConn("k", [&](const std::string& lAddr, const net::PacketConnPtr& conn) {
    EXPECT_NE(lAddr, "pending");
    EXPECT_TRUE(conn);
    (void)conn->Close();
    t.DeleteLocalConnMap("k", lAddr);  // calling back into the table does not deadlock
    return ++visits < 3;
  });
  EXPECT_EQ(visits, 3);
  int left = 0;
  t.RangeLocalConn("k", [&](const std::string&, const net::PacketConnPtr&) { return ++left, true; });
  EXPECT_EQ(left, 2);
}

TEST(NatTable, SetOverASessionClosesItsLocalSockets) {
  Table t;
  auto first = fake(), second = fake();
  auto a = fake(), b = fake();
  t.Set("k", first);
  ASSERT_TRUE(t.AddLocalConn("k", "a", a));
  ASSERT_TRUE(t.AddLocalConn("k", "b", b));
  (void)t.GetOrCreateLockForLocalConn("k", "pending");

  t.Set("k", second);
  EXPECT_EQ(t.Get("k"), second);
  EXPECT_EQ(a->closed, 1);
  EXPECT_EQ(b->closed, 1);
  EXPECT_EQ(first->closed, 0);  // the outbound connection belongs to its relay
  EXPECT_EQ(t.GetLocalConn("k", "a"), nullptr);
  int visits = 0;
  t.RangeLocalConn("k", [&](const std::string&, const net::PacketConnPtr&) { return ++visits, true; });
  EXPECT_EQ(visits, 0);
}

// The tunnel's use: one creator, waiters that come early and late, none blocks an io thread.
TEST(NatTable, WaitersEarlyAndLateSeeTheSession) {
  auto t = std::make_shared<Table>();
  auto conn = fake();
  auto [lock, existed] = t->GetOrCreateLock("c-lock");
  ASSERT_FALSE(existed);

  std::atomic<int> found{0};
  task::WaitGroup done;
  auto waiter = [&]() -> Task<void> {
    auto [l, loaded] = t->GetOrCreateLock("c-lock");
    if (loaded) co_await l->Wait();
    if (t->Get("c") == conn) found++;
    done.Done();
  };
  done.Add(4);
  for (int i = 0; i < 4; ++i) task::Spawn(waiter(), "early waiter");

  // The creator, on the pool too.
  task::RunSync([&]() -> Task<void> {
    t->Set("c", conn);
    lock->Set();  // wake the waiters before the lock key goes, as a late one may still hold it
    co_return;
  }());
  done.WaitBlocking();
  EXPECT_EQ(found, 4);

  // A waiter that took the lock before Delete but waits only after the signal returns at once.
  task::RunSync([&]() -> Task<void> {
    (void)co_await lock->Wait();
    EXPECT_EQ(t->Get("c"), conn);
  }());
  t->Delete("c-lock");
}

}  // namespace
}  // namespace core::component::nat
