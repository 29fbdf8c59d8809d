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
  std::string zone =
      off == 0 ? "Z" : fmt::format("{}{:02}:{:02}", off < 0 ? '-' : '+', std::labs(off) / 60, std::labs(off) % 60);
  return fmt::format("{}.{:09}{}", date, nanos, zone);
}

// The standard-output logger: one line per message with the full timestamp, the level and the
// message (quoted, so a message never spans lines). It prints whatever it is handed.
void stdoutLogger(std::string_view level, std::string_view msg) {
  // Real time, read on the fan-out thread: the injectable clock measures ages and windows, and a
  // test's fake one may be gone by the time a line is printed.
  std::string line = fmt::format("time=\"{}\" level={} msg={}\n", rfc3339Nano(std::chrono::system_clock::now()), level,
                                 common::format::Quote(msg));
  std::fwrite(line.data(), 1, line.size(), stdout);
}

bool printed(LogLevel level) {
  return level != LogLevel::Silent && level >= currentLevel.load(std::memory_order_relaxed);
}

Event lostNotice(uint64_t n) {
  return Event{LogLevel::Warning, common::format::Sprintf("[Log] %d events lost: queue full", n)};
}

void logPanic(std::string_view task, std::string_view what);

// Set up on first use (the first log call, Subscribe or Init), never from a static initialiser.
struct State {
  State() { common::task::SetPanicHandler(&logPanic); }
  std::shared_ptr<observable::Source<Event>> source = std::make_shared<observable::Source<Event>>();
  std::unique_ptr<observable::Observable<Event>> fanOut = observable::NewObservable(
      source, observable::ObservableOptions<Event>{
                  .echo = [](const Event& ev) { stdoutLogger(ev.LogLevel.String(), ev.Payload); },
                  .batchDone = [] { std::fflush(stdout); },
                  .lostNotice = &lostNotice,
              });
};

State& state() {
  // Never destroyed: any thread may log while the process ends.
  static State* s = new State();
  return *s;
}

// Escaped task exceptions are reported at error level.
void logPanic(std::string_view task, std::string_view what) {
  Errorln("[Task] %s ended by an exception: %s", task.empty() ? std::string_view("unnamed") : task, what);
}

}  // namespace

std::string Event::Type() const { return LogLevel.String(); }

bool Wanted(log::LogLevel level) { return printed(level) || state().fanOut->Subscribers() > 0; }

void newLog(log::LogLevel level, std::string payload) {
  const bool show = printed(level);
  state().source->Send(Event{level, std::move(payload)}, show);
}

void fatal(std::string payload) {
  // What was logged before still gets out, within a bound: the process is ending anyway.
  Flush(std::chrono::seconds(1));
  stdoutLogger("fatal", payload);
  std::fflush(nullptr);
  std::_Exit(1);
}

Subscription Subscribe() {
  // The log's source never ends, so subscribing cannot fail.
  return *state().fanOut->Subscribe();
}

void UnSubscribe(const Subscription& sub) { state().fanOut->UnSubscribe(sub); }

bool Flush(std::chrono::milliseconds limit) { return state().fanOut->Flush(limit); }

void SetLevel(log::LogLevel level) { currentLevel.store(level, std::memory_order_relaxed); }

log::LogLevel Level() { return currentLevel.load(std::memory_order_relaxed); }

void Init() { (void)state(); }

}  // namespace core::log
