/*
 * Drives a channel from the blocking test thread through RunSync, and spawns a task wherever one
 * side has to be seen waiting. Such a task sets an Event when it is done, and the test blocks on
 * that Event before it returns, because the task holds a plain pointer to the local channel. The
 * last test replaces receiving with a direct consumer.
 */
#include "core/common/task/channel.hpp"

#include <gtest/gtest.h>

#include <vector>

#include "core/common/task/context.hpp"
#include "core/common/task/event.hpp"

namespace core::common::task {
namespace {

using namespace std::chrono_literals;

TEST(Channel, BoundedSendWaitsWhileFull) {
  Channel<int> ch(1);
  ASSERT_TRUE(RunSync(ch.Send(1)).has_value());
  EXPECT_FALSE(ch.TrySend(9)) << "full";

  Event sent;
  // The channel and event are passed as parameters, not captured: the closure dies at the end of
  // this statement, while parameters live in the coroutine's own frame. The copied Event shares
  // its state with sent.
  Spawn([](Channel<int>* c, Event done) -> Task<void> {
    auto r = co_await c->Send(2);
    EXPECT_TRUE(r.has_value());
    done.Set();
  }(&ch, sent));
  // Gives the spawned send time to reach its wait before the event is read.
  ASSERT_TRUE(RunSync(Sleep(Context::Background(), 20ms)).has_value());
  EXPECT_FALSE(sent.IsSet()) << "the second send must wait for room";

  auto first = RunSync(ch.Receive());
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(*first, 1);
  sent.WaitBlocking();
  auto second = RunSync(ch.Receive());
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(*second, 2);
}

TEST(Channel, CloseFailsWaitingAndLaterOperations) {
  Channel<int> ch(1);
  ASSERT_TRUE(ch.TrySend(1));
  Event senderDone;
  Spawn([](Channel<int>* c, Event done) -> Task<void> {
    auto r = co_await c->Send(2);  // waits: the channel is full
    EXPECT_FALSE(r.has_value());
    if (!r) {
      EXPECT_TRUE(r.error() == errors::ErrClosed);
    }
    done.Set();
  }(&ch, senderDone));
  ASSERT_TRUE(RunSync(Sleep(Context::Background(), 20ms)).has_value());

  ch.Close();
  // A second close must be harmless.
  ch.Close();
  senderDone.WaitBlocking();
  EXPECT_FALSE(ch.IsOpen());
  EXPECT_FALSE(ch.TrySend(3));
  auto sendAfter = RunSync(ch.Send(4));
  ASSERT_FALSE(sendAfter.has_value());
  EXPECT_TRUE(sendAfter.error() == errors::ErrClosed);
  // Asio's channel drops what was buffered at close.
  auto r = RunSync(ch.Receive());
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error() == errors::ErrClosed);
}

TEST(Channel, CloseWakesAWaitingReceiver) {
  // With capacity 0 nothing is ever buffered.
  Channel<std::string> ch(0);
  Event done;
  Spawn([](Channel<std::string>* c, Event d) -> Task<void> {
    auto r = co_await c->Receive();
    EXPECT_FALSE(r.has_value());
    if (!r) {
      EXPECT_TRUE(r.error() == errors::ErrClosed);
    }
    d.Set();
  }(&ch, done));
  ASSERT_TRUE(RunSync(Sleep(Context::Background(), 10ms)).has_value());
  ch.Close();
  done.WaitBlocking();
}

// Served directly, a channel hands each item to its consumer at once and in the order sent, the
// items that waited in it before first; a closed one takes none.
TEST(Channel, ServedDirectlyHandsOverEachItemInOrder) {
  Channel<int> ch(4);
  ASSERT_TRUE(ch.TrySend(1));
  ASSERT_TRUE(RunSync(ch.Send(2)).has_value());
  std::vector<int> got;
  // The two waiting items are handed over before ServeDirectly returns, on this thread.
  ch.ServeDirectly([&got](int v) { got.push_back(v); });
  EXPECT_EQ(got, (std::vector<int>{1, 2}));
  // Together with the send of 10, eight items go through a channel of capacity 4 with no receiver.
  for (int v = 3; v < 10; ++v) ASSERT_TRUE(ch.TrySend(v));
  ASSERT_TRUE(RunSync(ch.Send(10)).has_value());
  EXPECT_EQ(got, (std::vector<int>{1, 2, 3, 4, 5, 6, 7, 8, 9, 10})) << "no capacity limit: nothing waits";
  ch.Close();
  EXPECT_FALSE(ch.TrySend(11));
  auto r = RunSync(ch.Send(12));
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error() == errors::ErrClosed);
  EXPECT_EQ(got.size(), 10u);
}

}  // namespace
}  // namespace core::common::task
