// The cost of a log call that the print level hides, with one subscriber draining on a thread of
// its own: 8 io tasks log at once, and the figure is the total of lines handed over per second.
// Lines the subscriber received are reported beside it (a subscriber that falls behind loses
// lines by design; the callers never wait for it).
//
//   build/log_bench --benchmark_repetitions=3 --benchmark_report_aggregates_only=true
#include <atomic>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "core/common/task/event.hpp"
#include "core/log/log.hpp"

namespace {

namespace task = core::common::task;
namespace log = core::log;

constexpr int kTasks = 8;
constexpr int kLinesPerTask = 20000;

task::Task<void> logLines(int id, task::WaitGroup wg) {
  for (int i = 0; i < kLinesPerTask; ++i) log::Debugln("[TCP] %s --> %s:%d", "127.0.0.1:5000", "example.test", id);
  wg.Done();
  co_return;
}

void BM_DebugBelowLevelEightTasks(benchmark::State& state) {
  log::SetLevel(log::LogLevel::Info);
  auto sub = log::Subscribe();
  std::atomic<int64_t> received{0};
  std::thread reader([&] {
    while (auto ev = sub.Next()) received.fetch_add(1, std::memory_order_relaxed);
  });
  for (auto _ : state) {
    task::WaitGroup wg;
    wg.Add(kTasks);
    for (int t = 0; t < kTasks; ++t) task::Spawn(logLines(t, wg), "log bench");
    wg.WaitBlocking();
  }
  log::UnSubscribe(sub);
  reader.join();
  const double lines = static_cast<double>(state.iterations()) * kTasks * kLinesPerTask;
  state.counters["lines_per_s"] = benchmark::Counter(lines, benchmark::Counter::kIsRate);
  state.counters["received_share"] = static_cast<double>(received.load()) / lines;
}
BENCHMARK(BM_DebugBelowLevelEightTasks)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_DebugBelowLevelNoSubscriber(benchmark::State& state) {
  log::SetLevel(log::LogLevel::Info);
  for (auto _ : state) {
    task::WaitGroup wg;
    wg.Add(kTasks);
    for (int t = 0; t < kTasks; ++t) task::Spawn(logLines(t, wg), "log bench");
    wg.WaitBlocking();
  }
  const double lines = static_cast<double>(state.iterations()) * kTasks * kLinesPerTask;
  state.counters["lines_per_s"] = benchmark::Counter(lines, benchmark::Counter::kIsRate);
}
BENCHMARK(BM_DebugBelowLevelNoSubscriber)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
