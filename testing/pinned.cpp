#include "testing/pinned.hpp"

#include <sched.h>

#include <chrono>
#include <thread>

#include "core/common/task/runtime.hpp"

namespace testing_support {

namespace task = core::common::task;

std::vector<size_t> ThisThreadCpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  std::vector<size_t> cpus;
  if (::sched_getaffinity(0, sizeof set, &set) != 0) return cpus;
  for (size_t i = 0; i < CPU_SETSIZE; ++i) {
    if (CPU_ISSET(i, &set)) cpus.push_back(i);
  }
  return cpus;
}

std::vector<size_t> IoThreadCpus(size_t i) {
  auto read = []() -> task::Task<std::vector<size_t>> { co_return ThisThreadCpus(); };
  return task::RunSync(read(), task::Runtime::Get().ThreadExecutor(i));
}

bool PinIoThreads() {
  auto& rt = task::Runtime::Get();
  if (!rt.PinThreadsToCpus()) return false;
  // Each thread binds itself before it runs anything posted after this; one that bulk traffic
  // of an earlier test released is bound again a moment after.
  for (size_t i = 0; i < rt.Threads(); ++i) {
    for (int k = 0; k < 500 && IoThreadCpus(i) != std::vector<size_t>{i}; ++k) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  return true;
}

}  // namespace testing_support
