// The cost of bounding an operation by a context when the operation wins: WithContext over a
// task that completes at once, on a context that cannot end (Background) and on one with a
// deadline, against the bare task. Exceptions thrown per call are counted, since a bounded
// operation that wins must throw nothing.
//
//   build/context_bench --benchmark_repetitions=3 --benchmark_report_aggregates_only=true
#include <dlfcn.h>

#include <atomic>

#include <benchmark/benchmark.h>

#include "core/common/task/context.hpp"

namespace {

namespace task = core::common::task;
using core::Result;
using namespace std::chrono_literals;

std::atomic<int64_t> gThrown{0};

task::Task<Result<int>> quick(int v) { co_return v; }

// Runs `op` once per iteration inside one task, so the figure is the operation's own cost and not
// a thread hand-off per iteration.
template <class Op>
void measure(benchmark::State& state, Op op) {
  const int64_t before = gThrown.load();
  task::RunSync([](benchmark::State& st, Op o) -> task::Task<void> {
    int64_t sum = 0;
    for (auto _ : st) {
      auto r = co_await o();
      sum += r.value_or(0);
    }
    benchmark::DoNotOptimize(sum);
  }(state, std::move(op)));
  state.counters["throws_per_op"] =
      static_cast<double>(gThrown.load() - before) / static_cast<double>(state.iterations());
}

void BM_Bare(benchmark::State& state) {
  measure(state, [] { return quick(1); });
}
BENCHMARK(BM_Bare)->UseRealTime();

void BM_WithContextBackground(benchmark::State& state) {
  measure(state, [] { return task::WithContext(task::Context::Background(), quick(1)); });
}
BENCHMARK(BM_WithContextBackground)->UseRealTime();

void BM_WithContextDeadline(benchmark::State& state) {
  auto [ctx, cancel] = task::Context::WithTimeout(task::Context::Background(), 1h);
  measure(state, [ctx] { return task::WithContext(ctx, quick(1)); });
  cancel();
}
BENCHMARK(BM_WithContextDeadline)->UseRealTime();

}  // namespace

// Counts every exception thrown in the process (the C++ runtime calls this for each throw), then
// hands it to the runtime's own.
extern "C" void __cxa_throw(void* obj, void* tinfo, void (*dest)(void*)) {
  gThrown.fetch_add(1, std::memory_order_relaxed);
  static auto real = reinterpret_cast<void (*)(void*, void*, void (*)(void*))>(dlsym(RTLD_NEXT, "__cxa_throw"));
  real(obj, tinfo, dest);
  __builtin_unreachable();
}

BENCHMARK_MAIN();
