#include "log/writer.hpp"

#include <ctime>
#include <mutex>
#include <thread>

#include "log/log.hpp"
#include "log/rotate.hpp"
#include "util/common/path.hpp"

namespace tray::log {

namespace {

struct Writer {
  std::mutex mu;  // guards the fields below; held only to start or stop
  std::thread thread;
  core::log::Subscription sub;
};

Writer& writer() {
  static Writer* w = new Writer;  // lives to the end of the process, past static destructors
  return *w;
}

void run(std::unique_ptr<RotatingFile> file, core::log::Subscription sub, const core::common::clock::Clock* clk) {
  const auto& c = clk ? *clk : core::common::clock::Default();
  while (auto ev = sub.Next()) {
    if (ev->LogLevel < core::log::Level()) continue;
    if (!file->Write(FormatLine(c.WallNow(), ev->Type(), ev->Payload))) break;
  }
  core::log::UnSubscribe(sub);
}

}  // namespace

std::string FormatLine(core::common::clock::WallTime t, std::string_view levelName, std::string_view message) {
  const std::time_t secs = core::common::clock::WallTime::clock::to_time_t(t);
  std::tm tm{};
  ::localtime_r(&secs, &tm);
  char stamp[40];
  std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%S", &tm);
  const long off = tm.tm_gmtoff / 60;
  const long a = off < 0 ? -off : off;
  return core::Sprintf("%s%c%02d:%02d [ %s ] %s\n", stamp, off < 0 ? '-' : '+', a / 60, a % 60, LevelTag(levelName),
                       message);
}

bool StartWriter(WriterOptions opts) {
  auto& w = writer();
  std::lock_guard l(w.mu);
  if (w.thread.joinable()) return true;
  if (opts.base.empty()) opts.base = util::common::ExeDir() + "/log/Vorla.Tiko";
  auto file = RotatingFile::Open({.base = opts.base, .clock = opts.clock});
  if (!file) {
    Infoln("[log] cannot create the log file, running without one: %v", file.error());
    return false;
  }
  w.sub = core::log::Subscribe();
  w.thread = std::thread(run, std::move(*file), w.sub, opts.clock);
  return true;
}

void StopWriter() {
  auto& w = writer();
  std::lock_guard l(w.mu);
  if (!w.thread.joinable()) return;
  // Every event logged before now reaches the writer's queue; closing the queue then lets the
  // writer finish what it holds and end.
  core::log::Flush();
  core::log::UnSubscribe(w.sub);
  w.thread.join();
  w.sub = {};
}

}  // namespace tray::log
