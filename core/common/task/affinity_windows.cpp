// Windows: the pool's threads keep the scheduler's choice.
#include "core/common/task/affinity.hpp"

namespace core::common::task {

bool MayBindThreads(size_t) { return false; }
bool BindThisThread(size_t) { return false; }
bool UnbindThisThread(size_t) { return false; }

}  // namespace core::common::task
