// Binding threads to CPUs. Only Linux binds; elsewhere nothing is ever bound and every call
// reports so.
#pragma once

#include <cstddef>

namespace core::common::task {

// True when a pool of n threads may bind thread i to CPU i for every i: the process may run on
// exactly CPUs 0..n-1 (no CPU missing, none beyond), and no CPU quota of its control groups
// holds it to less than n of them. Anywhere else binding would crowd threads onto CPUs the
// process cannot really use, and the scheduler's choice is kept.
bool MayBindThreads(size_t n);

// Binds the calling thread to cpu; false when the system refuses.
bool BindThisThread(size_t cpu);

// Lets the calling thread run on any of CPUs 0..n-1 again (the whole set MayBindThreads(n)
// found the process may use); false when the system refuses.
bool UnbindThisThread(size_t n);

}  // namespace core::common::task
