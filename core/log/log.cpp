#include "core/log/log.hpp"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <ctime>

#include "core/common/clock/clock.hpp"
#include "core/common/task/runtime.hpp"

namespace core::log {

namespace observable = common::observable;

namespace {

std::atomic<LogLevel> currentLevel{LogLevel::Info};

struct State {
  std::shared_ptr<observable::Handoff<Event>> logQueue = std::make_shared<observable::Handoff<Event>>();
  std::unique_ptr<observable::Observable<Event>> logSource = observable::NewObservable(logQueue);
};

State& state() {
  // Never destroyed: any thread may log while the process ends.
  static State* s = new State();
  return *s;
}

// "2006-01-02T15:04:05.000000000+07:00" in local time ("Z" for a zero offset).
std::string rfc3339Nano(common::clock::WallTime t) {
  auto secs = std::chrono::floor<std::chrono::seconds>(t);
  auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(t - secs).count();
  std::time_t tt = std::chrono::system_clock::to_time_t(secs);
  std::tm tm{};
  localtime_r(&tt, &tm);
  char date[32];
  std::strftime(date, sizeof date, "%Y-%m-%dT%H:%M:%S", &tm);
  long off = tm.tm_gmtoff / 60;
  std::string zone = off == 0 ? "Z" : fmt::format("{}{:02}:{:02}", off < 0 ? '-' : '+', std::labs(off) / 60, std::labs(off) % 60);
  return fmt::format("{}.{:09}{}", date, nanos, zone);
}

// The standard-output logger: one line per message with the full timestamp, the level and the
// message (quoted, so a message never spans lines). It prints whatever it is handed.
void stdoutLogger(std::string_view level, std::string_view msg) {
  std::string line = fmt::format("time=\"{}\" level={} msg={}\n", rfc3339Nano(common::clock::WallNow()), level,
                                 common::format::Quote(msg));
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
}

bool printed(LogLevel level) {
  return level != LogLevel::Silent && level >= currentLevel.load(std::memory_order_relaxed);
}

// Escaped task exceptions are reported at error level.
void logPanic(std::string_view task, std::string_view what) {
  Errorln("[Task] %s ended by an exception: %s", task.empty() ? std::string_view("unnamed") : task, what);
}

const bool kPanicHandlerInstalled = (common::task::SetPanicHandler(&logPanic), true);

}  // namespace

std::string Event::Type() const { return LogLevel.String(); }

void newLog(log::LogLevel level, std::string payload) {
  State& s = state();
  bool show = printed(level);
  // Re-entered on the fan-out thread: handing over would wait on this very thread.
  if (!s.logSource->IsFanOutThread()) s.logQueue->Send(Event{level, show ? payload : std::move(payload)});
  if (show) stdoutLogger(level.String(), payload);
}

void fatal(std::string payload) {
  (void)kPanicHandlerInstalled;
  stdoutLogger("fatal", payload);
  std::fflush(nullptr);
  std::_Exit(1);
}

Subscription Subscribe() {
  // The log's source never ends, so subscribing cannot fail.
  return *state().logSource->Subscribe();
}

void UnSubscribe(const Subscription& sub) { state().logSource->UnSubscribe(sub); }

void SetLevel(log::LogLevel level) { currentLevel.store(level, std::memory_order_relaxed); }

log::LogLevel Level() { return currentLevel.load(std::memory_order_relaxed); }

}  // namespace core::log
