// The health check every proxy provider owns: the URL delay test over all the provider's
// proxies, at most ten at a time, on request and (with an interval) periodically. A lazy check
// skips its automatic passes while nobody used the provider during the last interval.
//
//   auto hc = NewHealthCheck(proxies, "https://example.org/generate_204", 300, true);
//   if (hc->Auto()) task::Spawn(hc->process());   // ends when hc->close() is called
//   co_await hc->check();                          // one pass; concurrent callers share it
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/common/singledo/singledo.hpp"
#include "core/common/task/context.hpp"
#include "core/constant/adapters.hpp"

namespace core::adapter::provider {

using common::task::Task;
using constant::ProxyPtr;

class HealthCheck : public std::enable_shared_from_this<HealthCheck> {
 public:
  // Use NewHealthCheck.
  HealthCheck(std::vector<ProxyPtr> proxies, std::string url, uint64_t interval, bool lazy);
  ~HealthCheck();
  HealthCheck(const HealthCheck&) = delete;
  HealthCheck& operator=(const HealthCheck&) = delete;

  // Whether automatic checks run (an interval was given).
  bool Auto() const { return interval_ != 0; }
  // Replaces the proxies to test; a check under way keeps the list it started with.
  void setProxy(std::vector<ProxyPtr> proxies);
  // Marks the provider as used now.
  void touch();
  // The periodic loop: one pass 30 seconds after it starts, then one every interval, until
  // close(). Holds the check alive while it runs; close() ends it at once.
  Task<void> process();
  // One automatic pass: skipped (false) when lazy and not used for a whole interval.
  Task<bool> lazyCheck();
  // Tests every proxy, at most ten at a time with 5 seconds each. A call within 1 second of
  // the start of the last finished pass returns at once; a call during a pass waits for it. An
  // empty URL tests nothing and changes no proxy.
  Task<void> check();
  // Ends the periodic loop (and a first pass still waiting); never waits. Idempotent.
  void close();

  const std::string& url() const { return url_; }
  uint64_t interval() const { return interval_; }
  bool lazy() const { return lazy_; }
  // Seconds since the Unix epoch of the last touch; 0 before the first.
  int64_t lastTouch() const { return lastTouch_.load(); }
  std::vector<ProxyPtr> proxies() const { return *proxies_.load(); }

 private:
  static Task<void> loop(std::shared_ptr<HealthCheck> self);
  static Task<void> firstPass(std::shared_ptr<HealthCheck> self);
  Task<Result<bool>> run();

  std::string url_;
  std::atomic<std::shared_ptr<const std::vector<ProxyPtr>>> proxies_;
  uint64_t interval_;  // seconds
  bool lazy_;
  std::atomic<int64_t> lastTouch_{0};
  common::task::Context done_;
  common::task::CancelFunc close_;
  common::singledo::Single<bool> singleDo_;
};
using HealthCheckPtr = std::shared_ptr<HealthCheck>;

// interval in seconds, 0 for no automatic check. A negative interval counts as 0; one beyond
// what a timer can count is cut to the longest period a timer can count.
HealthCheckPtr NewHealthCheck(std::vector<ProxyPtr> proxies, std::string url, int64_t interval, bool lazy);

}  // namespace core::adapter::provider
