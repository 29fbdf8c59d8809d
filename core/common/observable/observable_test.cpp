#include "core/common/observable/observable.hpp"

#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

namespace core::common::observable {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

struct Fixture {
  std::shared_ptr<Handoff<int>> src = std::make_shared<Handoff<int>>();
  std::unique_ptr<Observable<int>> obs = NewObservable(src);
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

TEST(ObservableTest, DeliversToEverySubscriberAndEndsWithTheSource) {
  Fixture f;
  auto a = f.obs->Subscribe().value();
  auto b = f.obs->Subscribe().value();
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(f.src->Send(i));
  f.src->Close();
  for (const auto& s : {a, b}) {
    std::vector<int> got;
    while (auto v = s.Next()) got.push_back(*v);  // the closing step closes every queue
    EXPECT_EQ(got, (std::vector<int>{0, 1, 2}));
  }
  // The queues were closed by the closing step, so the source is done: no new subscriptions.
  auto late = f.obs->Subscribe();
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error(), ErrObservableClosed);
  EXPECT_EQ(late.error().Message(), "observable is closed");
  EXPECT_FALSE(f.src->Send(9));
}

TEST(ObservableTest, LateSubscriberMissesEarlierItems) {
  Fixture f;
  auto early = f.obs->Subscribe().value();
  f.src->Send(1);
  auto late = f.obs->Subscribe().value();
  f.src->Send(2);
  EXPECT_EQ(early.Next(), 1);
  EXPECT_EQ(early.Next(), 2);
  EXPECT_EQ(late.Next(), 2);
}

TEST(ObservableTest, UnSubscribeTwiceClosesOnceAndIgnoresStrangers) {
  Fixture f;
  Fixture other;
  auto sub = f.obs->Subscribe().value();
  auto stranger = other.obs->Subscribe().value();
  f.src->Send(1);
  f.src->Send(2);  // taken only once 1 was delivered
  f.obs->UnSubscribe(sub);
  f.obs->UnSubscribe(sub);
  f.obs->UnSubscribe(stranger);  // not registered here: left alone
  f.obs->UnSubscribe(Subscription<int>());
  EXPECT_EQ(sub.Next(), 1);  // what was queued is still read
  auto after = sub.Next();
  if (after) {
    EXPECT_EQ(after, 2);
    after = sub.Next();
  }
  EXPECT_EQ(after, std::nullopt);
  f.src->Send(3);
  EXPECT_EQ(sub.Next(), std::nullopt);
  other.src->Send(3);
  EXPECT_EQ(stranger.Next(), 3);
}

TEST(ObservableTest, OrderIsTheHandOverOrderAcrossSenders) {
  Fixture f;
  constexpr int kThreads = 4, kEach = 300;
  auto a = drain(f.obs->Subscribe().value(), kThreads * kEach);
  auto b = drain(f.obs->Subscribe().value(), kThreads * kEach);
  std::vector<std::thread> senders;
  for (int t = 0; t < kThreads; ++t) {
    senders.emplace_back([&f, t] {
      for (int i = 0; i < kEach; ++i) f.src->Send(t * 10000 + i);
    });
  }
  for (auto& s : senders) s.join();
  auto ga = a.get(), gb = b.get();
  ASSERT_EQ(ga.size(), size_t{kThreads * kEach});
  EXPECT_EQ(ga, gb);  // every subscriber sees the same sequence
  std::vector<int> next(kThreads, 0);
  for (int v : ga) EXPECT_EQ(v % 10000, next[v / 10000]++) << v;  // each sender's items in order
}

TEST(ObservableTest, StalledSubscriberIsRemovedFromAnotherThread) {
  Fixture f;
  auto stalled = f.obs->Subscribe().value();  // this thread never drains it
  std::atomic<int> sent{0};
  std::thread sender([&] {
    for (int i = 0; i < 300; ++i) {
      f.src->Send(i);
      sent.fetch_add(1);
    }
  });
  // 200 queued, one more taken by the fan-out, which now waits for room.
  while (sent.load() < 201) std::this_thread::sleep_for(1ms);
  std::thread([&] { f.obs->UnSubscribe(stalled); }).join();
  sender.join();
  EXPECT_EQ(sent.load(), 300);
  int queued = 0;
  while (stalled.Next()) ++queued;
  EXPECT_EQ(queued, 200);
}

TEST(ObservableTest, DrainerThatSendsDoesNotDeadlock) {
  Fixture f;
  constexpr int kItems = 1000;
  std::atomic<int> sent{0};
  std::promise<Subscription<int>> subscribed;
  auto echoes = std::async(std::launch::async, [&] {
    auto sub = f.obs->Subscribe().value();  // this thread is the drainer
    subscribed.set_value(sub);
    // Start only once the queue is full and the fan-out waits for room in it.
    while (sent.load() < 201) std::this_thread::sleep_for(1ms);
    int originals = 0, echoed = 0;
    while (originals < kItems || echoed < kItems) {
      auto v = sub.Next();
      if (!v) break;
      if (*v >= 0) {
        ++originals;
        f.src->Send(-1 - *v);  // breaks the drain rule: waits on the fan-out it drains
      } else {
        ++echoed;
      }
    }
    return originals + echoed;
  });
  subscribed.get_future().wait();
  for (int i = 0; i < kItems; ++i) {
    f.src->Send(i);
    sent.fetch_add(1);
  }
  EXPECT_EQ(echoes.get(), 2 * kItems);
}

TEST(ObservableTest, AwaitableDrainWhileEveryIoThreadSends) {
  Fixture f;
  auto& rt = task::Runtime::Get();
  const size_t threads = rt.Threads();
  constexpr int kEach = 500;
  const size_t total = threads * kEach;
  auto sub = f.obs->Subscribe().value();
  auto drained = asio::co_spawn(
      task::NewStrand(),
      [sub, total]() -> task::Task<std::vector<int>> {
        std::vector<int> got;
        while (got.size() < total) {
          auto v = co_await sub.Receive();
          if (!v) break;
          got.push_back(*v);
        }
        co_return got;
      },
      asio::use_future);
  // Every io thread sends at once, so none is left to resume the drainer unless the
  // fan-out stops waiting on it.
  std::vector<std::future<void>> senders;
  for (size_t t = 0; t < threads; ++t) {
    senders.push_back(asio::post(rt.GetExecutor(), asio::use_future([&f, t] {
      EXPECT_TRUE(task::Runtime::Get().InIoThread());
      for (int i = 0; i < kEach; ++i) f.src->Send(static_cast<int>(t) * 10000 + i);
    })));
  }
  for (auto& s : senders) s.get();
  auto got = drained.get();
  ASSERT_EQ(got.size(), total);
  std::vector<int> next(threads, 0);
  for (int v : got) EXPECT_EQ(v % 10000, next[v / 10000]++) << v;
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
  f.src->Send(6);  // taken only once 5 was delivered
  f.obs->UnSubscribe(sub);
  auto rest = asio::co_spawn(
      task::NewStrand(),
      [sub]() -> task::Task<std::pair<int, bool>> {
        auto first = co_await sub.Receive();
        auto next = co_await sub.Receive();
        if (next) next = co_await sub.Receive();  // 6, when it made it in before the close
        co_return std::pair{first.value_or(-1), !next && next.error() == errors::ErrClosed};
      },
      asio::use_future);
  EXPECT_EQ(rest.get(), (std::pair<int, bool>{5, true}));
}

// An item whose copy notes whether it runs on the fan-out thread.
struct Probe {
  const Observable<Probe>* obs = nullptr;
  std::shared_ptr<std::atomic<int>> onFanOut = std::make_shared<std::atomic<int>>(0);
  Probe() = default;
  Probe(const Probe& o) : obs(o.obs), onFanOut(o.onFanOut) {
    if (obs && obs->IsFanOutThread()) onFanOut->fetch_add(1);
  }
  Probe& operator=(const Probe&) = default;
};

TEST(ObservableTest, FanOutThreadIsRecognised) {
  auto src = std::make_shared<Handoff<Probe>>();
  auto obs = NewObservable(src);
  EXPECT_FALSE(obs->IsFanOutThread());
  auto sub = obs->Subscribe().value();
  Probe p;
  p.obs = obs.get();
  src->Send(p);
  auto got = sub.Next();
  ASSERT_TRUE(got);
  EXPECT_GE(p.onFanOut->load(), 1);  // the copy into the queue ran there
}

}  // namespace
}  // namespace core::common::observable
