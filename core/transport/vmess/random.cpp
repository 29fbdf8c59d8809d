/*
 * Draws from one 64-bit Mersenne Twister per thread, so callers need no lock.
 */
#include "core/transport/vmess/random.hpp"

#include <chrono>
#include <functional>
#include <random>
#include <thread>

namespace core::transport::vmess {

namespace {
std::mt19937_64& engine() {
  thread_local std::mt19937_64 e(static_cast<uint64_t>(std::chrono::system_clock::now().time_since_epoch().count()) ^
                                 std::hash<std::thread::id>{}(std::this_thread::get_id()));
  return e;
}
}  // namespace

uint64_t Rand64() { return engine()(); }
// An n of 0 would wrap the upper bound to SIZE_MAX.
size_t RandIndex(size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(engine()); }
// The two shifts leave the top 32 bits.
uint32_t MaskKey() { return static_cast<uint32_t>((Rand64() >> 1) >> 31); }

}  // namespace core::transport::vmess
