#include <pthread.h>
#include <sched.h>

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "core/common/task/affinity.hpp"
#include "testing/pinned.hpp"

namespace core::common::task {
namespace {

// Threads are bound only where the process may use exactly CPUs 0..n-1: a CPU missing at either
// end, a hole, or a pool of another size keeps the scheduler's choice. The checks read the
// calling thread's CPUs, so a thread of the test narrows its own.
TEST(Affinity, ThreadsAreBoundOnlyWhereTheProcessMayUseExactlyTheirCpus) {
  const size_t all = testing_support::ThisThreadCpus().size();
  if (all < 4 || !MayBindThreads(all)) {
    GTEST_SKIP() << "needs at least 4 CPUs, numbered from 0, all of them usable (no taskset, no CPU quota)";
  }
  struct Case {
    const char* name;
    std::vector<size_t> cpus;  // what the thread may use
    size_t pool;
    bool may;
  };
  std::vector<size_t> first3{0, 1, 2}, hole{0, 2, 3}, notZero{1, 2, 3};
  const Case cases[] = {
      {"CPUs 0-2, a pool of 3", first3, 3, true},    {"CPUs 0-2, a pool of 4", first3, 4, false},
      {"CPUs 0-2, a pool of 2", first3, 2, false},   {"CPUs 0, 2, 3, a pool of 3", hole, 3, false},
      {"CPUs 0, 2, 3, a pool of 4", hole, 4, false}, {"CPUs 1-3, a pool of 3", notZero, 3, false},
  };
  for (const auto& c : cases) {
    bool may = !c.may;
    std::vector<size_t> bound, released;
    std::thread t([&] {
      cpu_set_t set;
      CPU_ZERO(&set);
      for (size_t i : c.cpus) CPU_SET(i, &set);
      if (::pthread_setaffinity_np(::pthread_self(), sizeof set, &set) != 0) return;
      may = MayBindThreads(c.pool);
      if (!may) return;
      if (BindThisThread(1)) bound = testing_support::ThisThreadCpus();
      if (UnbindThisThread(c.pool)) released = testing_support::ThisThreadCpus();
    });
    t.join();
    EXPECT_EQ(may, c.may) << c.name;
    if (c.may) {
      EXPECT_EQ(bound, std::vector<size_t>{1}) << c.name;
      EXPECT_EQ(released, c.cpus) << c.name;
    }
  }
}

}  // namespace
}  // namespace core::common::task
