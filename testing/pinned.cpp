#include "testing/pinned.hpp"

#include <sched.h>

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
  // Each thread binds itself before it runs anything posted to it after this.
  return task::Runtime::Get().PinThreadsToCpus();
}

}  // namespace testing_support
