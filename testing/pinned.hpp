// The pool's io threads bound to their CPUs, for tests of what depends on it.
//
//   if (!testing_support::PinIoThreads()) GTEST_SKIP() << "...";
//   auto cpus = testing_support::IoThreadCpus(3);   // {3} while thread 3 is bound
#pragma once

#include <cstddef>
#include <vector>

namespace testing_support {

// Pins the pool (Runtime::PinThreadsToCpus) and waits (some seconds at most) until every io
// thread is bound to its CPU. False where the process may not bind them (it may not use every
// CPU).
bool PinIoThreads();

// The CPUs io thread i may run on now, as the thread itself reads them.
std::vector<size_t> IoThreadCpus(size_t i);

// The CPUs the calling thread may run on.
std::vector<size_t> ThisThreadCpus();

}  // namespace testing_support
