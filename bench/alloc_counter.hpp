// Counts every allocation of the process: including this header replaces the global operator
// new and delete of the benchmark binary. Include it from the benchmark's one source file only
// (a second copy would not link), and only where the counts are wanted: counting costs a little
// on every allocation.
//
//   const int64_t before = bench::AllocCount();  ... ;  allocs = bench::AllocCount() - before;
#pragma once

#include <malloc.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <new>

namespace bench {

namespace detail {
inline std::atomic<int64_t> allocs{0};
inline std::atomic<int64_t> liveBytes{0};
}  // namespace detail

// Allocations made through operator new since the process started.
inline int64_t AllocCount() { return detail::allocs.load(); }
// Bytes held by live allocations made through operator new (as the allocator sized them).
inline int64_t LiveBytes() { return detail::liveBytes.load(); }

}  // namespace bench

void* operator new(size_t n) {
  void* p = std::malloc(n ? n : 1);
  if (!p) throw std::bad_alloc();
  bench::detail::allocs.fetch_add(1, std::memory_order_relaxed);
  bench::detail::liveBytes.fetch_add(static_cast<int64_t>(malloc_usable_size(p)), std::memory_order_relaxed);
  return p;
}
// Our new is malloc, so free is the matching release.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void operator delete(void* p) noexcept {
  if (!p) return;
  bench::detail::liveBytes.fetch_sub(static_cast<int64_t>(malloc_usable_size(p)), std::memory_order_relaxed);
  std::free(p);
}
void operator delete(void* p, size_t) noexcept { operator delete(p); }
