// The scheduled subscription update: every period (three hours in the tray), the subscription
// of every profile that records one is downloaded again, the profile in use is re-applied when
// it was among them, and the counts are reported. An empty or unreadable profile is skipped
// with a notice; it neither hides the profiles after it nor stops the schedule.
//
//   CronTask cron(std::chrono::hours(3), env);   // first run one period after the start
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

namespace tray::controller {

// What one run uses of the tray.
struct CronEnv {
  std::string profileDir;
  std::function<std::string()> getProfile;
  std::function<bool(const std::string& name, const std::string& url)> updateConfig;
  std::function<bool(const std::string& name, bool refresh)> applyConfig;
  // The end-of-run report, and one notice for every profile skipped.
  std::function<void(int successes, int failures)> finished;
  std::function<void(const std::string& line)> notice;
};

struct CronResult {
  int successes = 0;
  int failures = 0;
};

// One run of the job.
CronResult cronUpdateJob(const CronEnv& env);

// Runs the job on a thread of its own every period until destroyed.
class CronTask {
 public:
  CronTask(std::chrono::milliseconds period, CronEnv env);
  ~CronTask();
  CronTask(const CronTask&) = delete;
  CronTask& operator=(const CronTask&) = delete;

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool stop_ = false;
  std::thread thread_;
};

}  // namespace tray::controller
