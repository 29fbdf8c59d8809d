// Asio's reactor makes a small state block for every descriptor it watches and keeps the block
// on a free list of its own once the descriptor is closed, for as long as its io_context lives.
// Made one by one in the middle of a burst of connections, these blocks land between the
// burst's short-lived coroutine frames and buffers, and each keeps a page of them from going
// back to the system after the burst has ended. Made ahead, in a run, they sit side by side.
//
//   task::ReserveDescriptors(ex, 64);    // ex's reactor now holds 64 free states, made together
//   task::ReserveDescriptorsOnEveryThread(64);
#pragma once

#include <cstddef>

#include "core/common/task/runtime.hpp"

namespace core::common::task {

// Makes sure the reactor of ex's context holds at least n free descriptor states, making the
// missing ones in one run on the calling thread. Returns how many states it held at once: n, or
// 0 where the reactor keeps no such states or /dev/null cannot be opened. Any thread; takes one
// descriptor for the time of the call.
size_t ReserveDescriptors(const Executor& ex, size_t n);

// ReserveDescriptors(n) on every io thread, each thread on its own context, in the order of
// what is queued there; returns at once.
void ReserveDescriptorsOnEveryThread(size_t n);

}  // namespace core::common::task
