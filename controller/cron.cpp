/*
 * Downloads every recorded subscription again, one after another, and counts the results; CronTask
 * repeats that on its own thread. One failed download does not end the run.
 */
#include "controller/cron.hpp"

#include "i18n/i18n.hpp"
#include "log/log.hpp"
#include "profile/listing.hpp"

namespace tray::controller {

namespace {

std::string text(std::string_view key) { return i18n::Localize("", key, nullptr, 0); }

}  // namespace

CronResult cronUpdateJob(const CronEnv& env) {
  // Read once per run, so a profile switch during the downloads is not noticed until the next run.
  const std::string current = env.getProfile ? env.getProfile() : std::string();
  CronResult result;
  for (const auto& p : profile::ListProfiles(env.profileDir, [&](const std::string& line) {
         if (env.notice) env.notice("CronTask " + line);
       })) {
    if (p.Url.empty()) continue;
    log::Infoln("[%s] CronTask Info: %s", "controller.cron", p.Name);
    if (env.updateConfig(p.Name, p.Url)) {
      log::Infoln("%s: %s", text("MENU_CONFIG.CRON.UPDATE.SUCCESSFUL"), p.Name);
      if (p.Name == current && env.applyConfig) env.applyConfig(p.Name, true);
      ++result.successes;
    } else {
      log::Errorln("%s: %s", text("MENU_CONFIG.CRON.UPDATE.FAILED"), p.Name);
      ++result.failures;
    }
  }
  if (env.finished) env.finished(result.successes, result.failures);
  return result;
}

CronTask::CronTask(std::chrono::milliseconds period, CronEnv env) {
  thread_ = std::thread([this, period, env = std::move(env)] {
    std::unique_lock lock(mu_);
    for (;;) {
      // True means stop was requested; false means a full period passed. The predicate keeps a
      // spurious wakeup from starting a run early.
      if (cv_.wait_for(lock, period, [this] { return stop_; })) return;
      // The job runs unlocked so that the destructor can set stop_ meanwhile; its join then waits
      // for the run to end.
      lock.unlock();
      cronUpdateJob(env);
      lock.lock();
    }
  });
}

CronTask::~CronTask() {
  {
    std::lock_guard lock(mu_);
    stop_ = true;
  }
  cv_.notify_all();
  thread_.join();
}

}  // namespace tray::controller
