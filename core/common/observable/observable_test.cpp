#include "core/common/observable/observable.hpp"

#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

namespace core::common::observable {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// Items are ints; a subscriber told of n lost items receives -n.
struct Fixture {
  std::vector<int> echoed;  // written on the fan-out thread only, read after Flush
  int batches = 0;
  std::shared_ptr<Source<int>> src = std::make_shared<Source<int>>();
  std::unique_ptr<Observable<int>> obs =
      NewObservable(src, ObservableOptions<int>{.echo = [this](const int& v) { echoed.push_back(v); },
                                                .batchDone = [this] { ++batches; },
                                                .lostNotice = [](uint64_t n) { return -static_cast<int>(n); }});
};

// Reads n items from an OS thread of its own.
std::future<std::vector<int>> drain(Subscription<int> sub, size_t n) {
  return std::async(std::launch::async, [sub, n] {
    std::vector<int> got;
    while (got.size() < n) {
      auto v = sub.Next();
      if (!v) break;
      got.push_back(*v);
    }
    return got;
  });
}

TEST(ObservableTest, EverySubscriberSeesTheSendOrderAcrossSenders) {
  Fixture f;
  constexpr int kSenders = 4, kEach = 50;  // all fit one queue: nothing is lost however slow the readers
  auto a = drain(f.obs->Subscribe().value(), kSenders * kEach);
  auto b = drain(f.obs->Subscribe().value(), kSenders * kEach);
  std::vector<std::thread> senders;
  for (int t = 0; t < kSenders; ++t) {
    senders.emplace_back([&f, t] {
      for (int i = 0; i < kEach; ++i) {
        EXPECT_TRUE(f.src->Send(t * 10000 + i));
      }
    });
  }
  for (auto& s : senders) s.join();
  auto ga = a.get(), gb = b.get();
  ASSERT_EQ(ga.size(), size_t{kSenders * kEach});
  EXPECT_EQ(ga, gb) << "both subscribers see one order";
  std::vector<int> next(kSenders, 0);
  for (int v : ga) EXPECT_EQ(v % 10000, next[v / 10000]++) << v;
}

TEST(ObservableTest, LateSubscriberMissesEarlierItemsAndTheEndClosesEveryQueue) {
  auto f = std::make_unique<Fixture>();
  auto early = f->obs->Subscribe().value();
  f->src->Send(1);
  ASSERT_TRUE(f->obs->Flush(10s));
  auto late = f->obs->Subscribe().value();
  f->src->Send(2);
  ASSERT_TRUE(f->obs->Flush(10s));
  f.reset();  // the source ends: every queue closes once drained
  EXPECT_EQ(early.Next(), 1);
  EXPECT_EQ(early.Next(), 2);
  EXPECT_EQ(early.Next(), std::nullopt);
  EXPECT_EQ(late.Next(), 2);
  EXPECT_EQ(late.Next(), std::nullopt);
}

TEST(ObservableTest, UnSubscribeTwiceClosesOnceAndIgnoresStrangers) {
  Fixture f, other;
  auto sub = f.obs->Subscribe().value();
  auto stranger = other.obs->Subscribe().value();
  f.src->Send(1);
  ASSERT_TRUE(f.obs->Flush(10s));
  f.obs->UnSubscribe(stranger);  // not f's: ignored
  f.obs->UnSubscribe(sub);
  f.obs->UnSubscribe(sub);
  EXPECT_EQ(f.obs->Subscribers(), 0u);
  EXPECT_EQ(sub.Next(), 1) << "what was queued is still drained";
  EXPECT_EQ(sub.Next(), std::nullopt);
  other.src->Send(3);
  EXPECT_EQ(stranger.Next(), 3) << "the stranger's own observable still feeds it";
}

// A subscriber that stops draining holds nobody up: its queue keeps the first 200 items, loses
// the rest and, once it drains, is told how many it lost before the next item it gets.
TEST(ObservableTest, AStalledSubscriberLosesItemsAndIsToldHowMany) {
  Fixture f;
  auto stalled = f.obs->Subscribe().value();
  auto lively = drain(f.obs->Subscribe().value(), 1);
  for (int i = 0; i < 250; ++i) ASSERT_TRUE(f.src->Send(i)) << "sending never waits";
  ASSERT_TRUE(f.obs->Flush(10s));
  EXPECT_EQ(lively.get(), std::vector<int>{0});
  for (int i = 0; i < 200; ++i) ASSERT_EQ(stalled.Next(), i);
  EXPECT_EQ(stalled.Next(), -50) << "the loss is told once the queue runs dry";
  // Losses counted while full come before the next item that fits.
  for (int i = 0; i < 205; ++i) f.src->Send(1000 + i);
  ASSERT_TRUE(f.obs->Flush(10s));
  for (int i = 0; i < 200; ++i) ASSERT_EQ(stalled.Next(), 1000 + i);
  f.src->Send(7);
  ASSERT_TRUE(f.obs->Flush(10s));
  EXPECT_EQ(stalled.Next(), -5);
  EXPECT_EQ(stalled.Next(), 7);
}

TEST(ObservableTest, AFullSourceLosesTheSurplusAndCountsIt) {
  Source<int> src(4);
  for (int i = 0; i < 4; ++i) EXPECT_TRUE(src.Send(i));
  EXPECT_FALSE(src.Send(4));
  EXPECT_FALSE(src.Send(5));
  std::vector<Source<int>::Entry> batch;
  auto lost = src.TakeAll(batch);
  ASSERT_TRUE(lost);
  EXPECT_EQ(*lost, 2u);
  ASSERT_EQ(batch.size(), 4u);
  EXPECT_EQ(batch.back().value, 3);
  EXPECT_EQ(src.Sent(), 4u);
  src.Close();
  EXPECT_FALSE(src.Send(9));
  EXPECT_FALSE(src.TakeAll(batch));
}

// The echo hook sees exactly the items sent with echo, in order, on the fan-out thread, and the
// batch hook runs after them (the log prints and flushes there).
TEST(ObservableTest, EchoSeesMarkedItemsInOrder) {
  Fixture f;
  for (int i = 0; i < 50; ++i) f.src->Send(i, i % 3 == 0);
  ASSERT_TRUE(f.obs->Flush(10s));
  std::vector<int> want;
  for (int i = 0; i < 50; i += 3) want.push_back(i);
  EXPECT_EQ(f.echoed, want);
  EXPECT_GE(f.batches, 1);
}

TEST(ObservableTest, ReceiveEndsWithCloseAndHonoursCancellation) {
  using namespace asio::experimental::awaitable_operators;
  Fixture f;
  auto sub = f.obs->Subscribe().value();
  auto cancelled = asio::co_spawn(
      task::NewStrand(),
      [sub]() -> task::Task<bool> {
        asio::steady_timer t(co_await asio::this_coro::executor, 10ms);
        auto r = co_await (sub.Receive() || t.async_wait(asio::use_awaitable));
        co_return r.index() == 1;
      },
      asio::use_future);
  EXPECT_TRUE(cancelled.get());
  f.src->Send(5);
  f.src->Send(6);
  ASSERT_TRUE(f.obs->Flush(10s));
  f.obs->UnSubscribe(sub);
  auto rest = asio::co_spawn(
      task::NewStrand(),
      [sub]() -> task::Task<std::vector<int>> {
        std::vector<int> got;
        for (;;) {
          auto v = co_await sub.Receive();
          if (!v) {
            if (v.error() != errors::ErrClosed) got.push_back(-1);
            break;
          }
          got.push_back(*v);
        }
        co_return got;
      },
      asio::use_future);
  EXPECT_EQ(rest.get(), (std::vector<int>{5, 6}));
}

TEST(ObservableTest, FlushFromTheFanOutThreadReturnsAtOnce) {
  std::shared_ptr<Source<int>> src = std::make_shared<Source<int>>();
  std::atomic<bool> flushed{false};
  Observable<int>* self = nullptr;
  auto obs = NewObservable(src, ObservableOptions<int>{.echo = [&](const int&) {
                             flushed = self->Flush(10s);  // would wait for itself
                           }});
  self = obs.get();
  src->Send(1, true);
  ASSERT_TRUE(obs->Flush(10s));
  EXPECT_TRUE(flushed.load());
}

}  // namespace
}  // namespace core::common::observable
