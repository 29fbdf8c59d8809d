#include "core/log/log.hpp"

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <future>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_future.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/common/task/runtime.hpp"
#include "core/log/toolkit.hpp"

namespace core::log {
namespace {

namespace asio = boost::asio;
namespace task = common::task;
using namespace std::chrono_literals;
using ::testing::HasSubstr;

// Restores the level and removes the subscription whatever the test did.
class LogTest : public ::testing::Test {
 protected:
  void SetUp() override { SetLevel(LogLevel::Info); }
  void TearDown() override {
    for (auto& s : subs_) UnSubscribe(s);
    SetLevel(LogLevel::Info);
  }
  Subscription Sub() {
    subs_.push_back(Subscribe());
    return subs_.back();
  }
  // Reads n events from a thread of its own.
  static std::future<std::vector<Event>> Drain(Subscription sub, size_t n) {
    return std::async(std::launch::async, [sub, n] {
      std::vector<Event> got;
      while (got.size() < n) {
        auto ev = sub.Next();
        if (!ev) break;
        got.push_back(*ev);
      }
      return got;
    });
  }

 private:
  std::vector<Subscription> subs_;
};

TEST_F(LogTest, LevelDecidesPrintingNotDelivery) {
  struct Case {
    LogLevel current;
    void (*call)();
    LogLevel level;
    bool printed;
  };
  const Case cases[] = {
      {LogLevel::Info, [] { Debugln("[Test] d %d", 1); }, LogLevel::Debug, false},
      {LogLevel::Info, [] { Infoln("[Test] i %d", 1); }, LogLevel::Info, true},
      {LogLevel::Debug, [] { Debugln("[Test] d %d", 1); }, LogLevel::Debug, true},
      {LogLevel::Error, [] { Warnln("[Test] w %d", 1); }, LogLevel::Warning, false},
      {LogLevel::Error, [] { Errorln("[Test] e %d", 1); }, LogLevel::Error, true},
      {LogLevel::Silent, [] { Errorln("[Test] e %d", 1); }, LogLevel::Error, false},
      {LogLevel::Silent, [] { Debugln("[Test] d %d", 1); }, LogLevel::Debug, false},
  };
  auto sub = Sub();
  for (const auto& c : cases) {
    SetLevel(c.current);
    EXPECT_EQ(Level(), c.current);
    ::testing::internal::CaptureStdout();
    c.call();
    ASSERT_TRUE(Flush());  // printing happens on the fan-out thread
    std::string out = ::testing::internal::GetCapturedStdout();
    auto ev = sub.Next();
    ASSERT_TRUE(ev);
    EXPECT_EQ(ev->LogLevel, c.level);  // delivered whatever the threshold
    EXPECT_EQ(ev->Payload.substr(0, 7), "[Test] ");
    EXPECT_EQ(!out.empty(), c.printed) << c.current.String() << " " << ev->Payload << ": " << out;
  }
}

TEST_F(LogTest, PrintedLineCarriesTimestampLevelAndMessage) {
  ::testing::internal::CaptureStdout();
  Warnln("[DNS] %s \"quoted\"\nsecond", "x");
  ASSERT_TRUE(Flush());
  std::string out = ::testing::internal::GetCapturedStdout();
  auto cut = out.find(" level=");
  ASSERT_NE(cut, std::string::npos) << out;
  EXPECT_THAT(
      out.substr(0, cut),
      ::testing::MatchesRegex(
          R"re(time="[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}\.[0-9]{9}(Z|[+-][0-9]{2}:[0-9]{2})")re"));
  // One line: the message is quoted, its newline escaped.
  EXPECT_EQ(out.substr(cut), " level=warning msg=\"[DNS] x \\\"quoted\\\"\\nsecond\"\n");
}

TEST_F(LogTest, EventType) {
  EXPECT_EQ((Event{LogLevel::Debug, ""}).Type(), "debug");
  EXPECT_EQ((Event{LogLevel::Warning, ""}).Type(), "warning");
  EXPECT_EQ((Event{LogLevel::Silent, ""}).Type(), "silent");
  EXPECT_EQ((Event{LogLevel(9), ""}).Type(), "unknown");
}

TEST_F(LogTest, UnSubscribeTwiceClosesOnce) {
  SetLevel(LogLevel::Silent);
  auto sub = Subscribe();
  Infoln("one");
  Infoln("two");
  ASSERT_TRUE(Flush());
  UnSubscribe(sub);
  UnSubscribe(sub);
  std::vector<std::string> got;
  while (auto ev = sub.Next()) got.push_back(ev->Payload);
  EXPECT_EQ(got, (std::vector<std::string>{"one", "two"})) << "what was queued is still drained";
  Infoln("three");
  ASSERT_TRUE(Flush());
  EXPECT_EQ(sub.Next(), std::nullopt);
}

TEST_F(LogTest, LateSubscriberMissesEarlierEvents) {
  SetLevel(LogLevel::Silent);
  auto early = Sub();
  Infoln("before");  // possibly not yet delivered when `late` subscribes: still not late's
  auto late = Sub();
  Infoln("after");
  EXPECT_EQ(early.Next()->Payload, "before");
  EXPECT_EQ(early.Next()->Payload, "after");
  EXPECT_EQ(late.Next()->Payload, "after");
}

TEST_F(LogTest, EverySubscriberSeesTheCallOrderAcrossThreads) {
  SetLevel(LogLevel::Silent);
  constexpr int kThreads = 4, kEach = 50;  // all fit one queue: nothing is lost however slow the readers
  auto a = Drain(Sub(), kThreads * kEach);
  auto b = Drain(Sub(), kThreads * kEach);
  std::vector<std::thread> loggers;
  for (int t = 0; t < kThreads; ++t) {
    loggers.emplace_back([t] {
      for (int i = 0; i < kEach; ++i) Infoln("%d %d", t, i);
    });
  }
  for (auto& l : loggers) l.join();
  auto ga = a.get(), gb = b.get();
  ASSERT_EQ(ga.size(), size_t{kThreads * kEach});
  std::vector<int> next(kThreads, 0);
  for (size_t i = 0; i < ga.size(); ++i) {
    EXPECT_EQ(ga[i].Payload, gb[i].Payload);
    int t = 0, n = 0;
    ASSERT_EQ(std::sscanf(ga[i].Payload.c_str(), "%d %d", &t, &n), 2);
    EXPECT_EQ(n, next[t]++);
  }
}

// The number a "[Log] N events lost" notice tells, or 0 for any other event.
uint64_t lostIn(const Event& ev) {
  unsigned long long n = 0;
  if (ev.LogLevel == LogLevel::Warning && std::sscanf(ev.Payload.c_str(), "[Log] %llu events lost", &n) == 1) return n;
  return 0;
}

// Every io thread logs at once while a coroutine drains: no call waits for the reader, and every
// event is either received, in the order of its thread's calls, or counted in a loss notice.
TEST_F(LogTest, IoThreadsLogWhileACoroutineDrains) {
  SetLevel(LogLevel::Silent);
  auto& rt = task::Runtime::Get();
  const size_t threads = rt.Threads();
  constexpr int kEach = 2000;
  const uint64_t total = threads * kEach;
  auto sub = Sub();
  auto drained = asio::co_spawn(
      task::NewStrand(),
      [sub, total, threads]() -> task::Task<std::pair<uint64_t, uint64_t>> {
        uint64_t received = 0, lost = 0;
        std::vector<int> last(threads, -1);
        while (received + lost < total) {
          auto ev = co_await sub.Receive();
          if (!ev) break;
          if (uint64_t n = lostIn(*ev)) {
            lost += n;
            continue;
          }
          int t = 0, i = 0;
          if (std::sscanf(ev->Payload.c_str(), "[IO] %d %d", &t, &i) != 2) continue;  // another test's line
          if (i <= last[t]) co_return std::pair<uint64_t, uint64_t>{0, 0};            // out of order
          last[t] = i;
          ++received;
        }
        co_return std::pair{received, lost};
      },
      asio::use_future);
  std::vector<std::future<void>> loggers;
  for (size_t t = 0; t < threads; ++t) {
    loggers.push_back(asio::post(rt.GetExecutor(), asio::use_future([t] {
                                   for (int i = 0; i < kEach; ++i) Debugln("[IO] %d %d", t, i);
                                 })));
  }
  for (auto& l : loggers) l.get();
  ASSERT_TRUE(Flush());
  ASSERT_EQ(drained.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  auto [received, lost] = drained.get();
  EXPECT_GT(received, 0u);
  EXPECT_EQ(received + lost, total) << received << " received, " << lost << " lost";
}

// Drain code that logs (it should not, but a subscriber's callback may) feeds its own queue and
// holds nobody up.
TEST_F(LogTest, DrainPathThatLogsDoesNotDeadlock) {
  SetLevel(LogLevel::Silent);
  auto sub = Sub();
  auto drainer = std::async(std::launch::async, [sub] {
    int echoes = 0;
    while (auto ev = sub.Next()) {
      if (ev->Payload == "stop") {
        if (echoes > 0) break;
        // Every echo so far may have been lost to the full queue while the 600 events streamed
        // in: say one more now that the queue has room, and wait for the next "stop".
        Infoln("echo after stop");
        continue;
      }
      if (ev->Payload.starts_with("echo")) {
        ++echoes;
      } else if (!lostIn(*ev)) {
        Infoln("echo %s", ev->Payload);
      }
    }
    return echoes;
  });
  for (int i = 0; i < 600; ++i) Infoln("event %d", i);
  ASSERT_TRUE(Flush());
  // "stop" may be lost to a full queue while the drainer catches up: say it until it is heard.
  bool stopped = false;
  for (int i = 0; i < 300 && !stopped; ++i) {
    Infoln("stop");
    stopped = drainer.wait_for(std::chrono::milliseconds(100)) == std::future_status::ready;
  }
  ASSERT_TRUE(stopped);
  EXPECT_GT(drainer.get(), 0) << "the drainer's own lines reached it";
}

// A subscriber that never drains keeps the first 200 events, loses the rest without stalling a
// single log call, and is told how many it lost.
TEST_F(LogTest, StalledSubscriberLosesEventsAndIsToldHowMany) {
  SetLevel(LogLevel::Silent);
  auto stalled = Sub();
  std::thread logger([] {
    for (int i = 0; i < 1000; ++i) Infoln("n %d", i);
  });
  logger.join();
  ASSERT_TRUE(Flush());
  std::vector<std::string> got;
  uint64_t lost = 0;
  while (got.size() < 200) {
    auto ev = stalled.Next();
    ASSERT_TRUE(ev);
    if (uint64_t n = lostIn(*ev)) {
      lost += n;
    } else if (ev->Payload.starts_with("n ")) {
      got.push_back(ev->Payload);
    }
  }
  EXPECT_EQ(got.front(), "n 0");
  EXPECT_EQ(got.back(), "n 199");
  auto notice = stalled.Next();
  ASSERT_TRUE(notice);
  EXPECT_EQ(notice->LogLevel, LogLevel::Warning);
  EXPECT_EQ(notice->Payload, "[Log] 800 events lost: queue full");
  EXPECT_EQ(lost, 0u);
}

// Below the print level and with nobody subscribed, a log call formats nothing.
TEST_F(LogTest, AnUnwantedLineIsNeverFormatted) {
  struct Counted {
    int* calls;
    std::string String() const {
      ++*calls;
      return "x";
    }
  };
  int calls = 0;
  SetLevel(LogLevel::Info);
  Debugln("[Test] %v", Counted{&calls});
  EXPECT_EQ(calls, 0);
  auto sub = Sub();
  Debugln("[Test] %v", Counted{&calls});
  EXPECT_EQ(calls, 1) << "a subscriber gets every level";
  EXPECT_EQ(sub.Next()->Payload, "[Test] x");
}

TEST_F(LogTest, EscapedTaskExceptionIsLoggedAtError) {
  auto sub = Sub();
  task::Spawn(
      []() -> task::Task<void> {
        throw std::runtime_error("boom");
        co_return;
      }(),
      "thrower");
  auto ev = sub.Next();
  ASSERT_TRUE(ev);
  EXPECT_EQ(ev->LogLevel, LogLevel::Error);
  EXPECT_EQ(ev->Payload, "[Task] thrower ended by an exception: boom");
}

TEST_F(LogTest, ToolkitAdapterJoinsLikeDefaultPrint) {
  struct Case {
    void (*call)();
    LogLevel level;
    std::string payload;
  };
  const Case cases[] = {
      {[] { toolkitLogger{}.Info("a", 1, 2); }, LogLevel::Info, "a1 2"},
      {[] { toolkitLogger{}.Debug(1, "a", 2); }, LogLevel::Debug, "1a2"},
      {[] { toolkitLogger{}.Trace("a", std::string("b")); }, LogLevel::Debug, "ab"},
      {[] { toolkitLogger{}.Warn(1.5, true, 3); }, LogLevel::Warning, "1.5 true 3"},
      {[] { toolkitLogger{}.Error("x:", common::errors::Error("bad"), 7); }, LogLevel::Error, "x:bad 7"},
      {[] { toolkitLogger{}.InfoContext(0, "50% done"); }, LogLevel::Info, "50% done"},
      {[] { toolkitLogger{}.ErrorContext(nullptr, "rate ", 5, "%d"); }, LogLevel::Error, "rate 5%d"},
  };
  SetLevel(LogLevel::Silent);
  auto sub = Sub();
  for (const auto& c : cases) {
    c.call();
    auto ev = sub.Next();
    ASSERT_TRUE(ev);
    EXPECT_EQ(ev->LogLevel, c.level) << c.payload;
    EXPECT_EQ(ev->Payload, c.payload);
  }
}

// In the dying child, standard output goes to standard error so the death test can read it,
// and a subscriber writes every event it receives there too.
void dieAfterSubscribing(void (*die)()) {
  dup2(STDERR_FILENO, STDOUT_FILENO);
  auto sub = Subscribe();
  std::promise<void> seen;
  std::thread([sub, &seen] {
    while (auto ev = sub.Next()) {
      std::string line = "GOT " + ev->Payload + "\n";
      (void)!write(STDERR_FILENO, line.data(), line.size());
      if (ev->Payload == "before") seen.set_value();
    }
  }).detach();
  Infoln("before");
  seen.get_future().wait();
  die();
}

TEST_F(LogTest, FatalAndPanicExitWithCodeOneWithoutReachingSubscribers) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  using ::testing::AllOf;
  using ::testing::ContainsRegex;
  using ::testing::Not;
  EXPECT_EXIT(dieAfterSubscribing([] { Fatalln("[GeoIP] can't load %s", "Country.mmdb"); }),
              ::testing::ExitedWithCode(1),
              AllOf(ContainsRegex(R"(level=fatal msg="\[GeoIP\] can't load Country.mmdb")"), HasSubstr("GOT before"),
                    Not(HasSubstr("GOT [GeoIP]"))));
  EXPECT_EXIT(dieAfterSubscribing([] { toolkitLogger{}.Panic("stack ", 1, 2); }), ::testing::ExitedWithCode(1),
              AllOf(ContainsRegex(R"(level=fatal msg="stack 1 2")"), Not(HasSubstr("GOT stack"))));
  EXPECT_EXIT(dieAfterSubscribing([] { toolkitLogger{}.FatalContext(0, "gone"); }), ::testing::ExitedWithCode(1),
              AllOf(ContainsRegex(R"(level=fatal msg="gone")"), Not(HasSubstr("GOT gone"))));
}

}  // namespace
}  // namespace core::log
